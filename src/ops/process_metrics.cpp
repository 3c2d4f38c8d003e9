/*
 * Turns the text of a few /proc files and some system limits into metric samples for the running
 * process. write_process_metrics drives the rest: it reads a file whole, hands the text to a
 * parser that does no I/O, and writes a family followed by its sample. Failure travels as an empty
 * optional, so an unreadable source costs its own metrics and the others still go out. The boot
 * time is kept from the first call on, even when that first read gave nothing.
 */
#include "ops/process_metrics.h"

#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace corvane::ops {
namespace {

using Type = metrics::Exposition::Type;

// The whole text must be the number: "12" gives 12, while "", "12 " and "12x" give nothing, as
// does a value too large for T.
template <class T>
std::optional<T> number(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Reads to the end of the stream without asking for a size, since files in /proc report none. A
// file that cannot be opened gives "", which both parsers turn into nullopt.
std::string read_all(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// /proc/self/fd holds one entry per open descriptor (the listing's own among them).
std::optional<std::uint64_t> open_fds() {
  std::error_code ec;
  std::uint64_t count = 0;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) ++count;
  // An error part way ends the loop too, so the partial count is dropped here.
  if (ec) return std::nullopt;
  return count;
}

}  // namespace

std::optional<ProcessStat> parse_proc_stat(std::string_view text, long ticks_per_second) {
  // The last ")" ends the command name: in "7 (a) b) S 1" the fields resume at " S 1".
  const auto close = text.rfind(')');
  if (close == std::string_view::npos || ticks_per_second <= 0) return std::nullopt;
  text.remove_prefix(close + 1);
  // Fields from the third (state) on, counted as proc(5) counts them.
  std::optional<std::uint64_t> utime, stime, starttime, vsize, rss;
  for (int field = 3; field <= 24 && !text.empty(); ++field) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    const auto space = text.find(' ');
    const std::string_view value = text.substr(0, space);
    text.remove_prefix(space == std::string_view::npos ? text.size() : space);
    switch (field) {
      case 14: utime = number<std::uint64_t>(value); break;
      case 15: stime = number<std::uint64_t>(value); break;
      case 22: starttime = number<std::uint64_t>(value); break;
      case 23: vsize = number<std::uint64_t>(value); break;
      case 24: rss = number<std::uint64_t>(value); break;
      default: break;
    }
  }
  // A text that ends early, or a field that is not a plain number, leaves its optional empty and
  // lands here.
  if (!utime || !stime || !starttime || !vsize || !rss) return std::nullopt;
  const auto ticks = static_cast<double>(ticks_per_second);
  // At 100 ticks per second, utime 250 and stime 50 make 3.0 seconds of CPU time.
  return ProcessStat{static_cast<double>(*utime + *stime) / ticks, static_cast<double>(*starttime) / ticks, *vsize,
                     *rss};
}

std::optional<double> parse_boot_time(std::string_view proc_stat) {
  for (std::size_t at = 0; at < proc_stat.size();) {
    const auto end = proc_stat.find('\n', at);
    const std::string_view line = proc_stat.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (line.starts_with("btime ")) {
      if (auto seconds = number<std::uint64_t>(line.substr(6))) return static_cast<double>(*seconds);
      return std::nullopt;
    }
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return std::nullopt;
}

void write_process_metrics(metrics::Exposition& out) {
  // The boot time does not change while the process runs.
  static const std::optional<double> boot_time = parse_boot_time(read_all("/proc/stat"));
  // sysconf returns -1 on failure, which the parser refuses along with 0, so there is no division
  // by it.
  if (const auto stat = parse_proc_stat(read_all("/proc/self/stat"), ::sysconf(_SC_CLK_TCK))) {
    out.family("process_cpu_seconds_total", Type::counter, "Total user and system CPU time spent in seconds.");
    out.sample("process_cpu_seconds_total", {}, stat->cpu_seconds);
    if (boot_time) {
      out.family("process_start_time_seconds", Type::gauge, "Start time of the process since unix epoch in seconds.");
      out.sample("process_start_time_seconds", {}, *boot_time + stat->start_seconds);
    }
    out.family("process_resident_memory_bytes", Type::gauge, "Resident memory size in bytes.");
    out.sample("process_resident_memory_bytes", {},
               stat->resident_pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)));
    out.family("process_virtual_memory_bytes", Type::gauge, "Virtual memory size in bytes.");
    out.sample("process_virtual_memory_bytes", {}, stat->virtual_bytes);
  }
  if (const auto fds = open_fds()) {
    out.family("process_open_fds", Type::gauge, "Number of open file descriptors.");
    out.sample("process_open_fds", {}, *fds);
  }
  rlimit limit{};
  // An unlimited setting has no figure to report, so the family is left out.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    out.family("process_max_fds", Type::gauge, "Maximum number of open file descriptors.");
    out.sample("process_max_fds", {}, static_cast<std::uint64_t>(limit.rlim_cur));
  }
}

}  // namespace corvane::ops
