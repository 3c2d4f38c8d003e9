/*
 * Derives a CPU count from the process's cgroup quota and picks a worker count from it, with
 * affinity and online CPUs as fallbacks. The v2 hierarchy is tried first, and v1 only when v2
 * yields no limit. In each, the mount table and the process's cgroup path together give a
 * directory, and a walk from there up to the mount point keeps the smallest quota. Unreadable
 * files, malformed numbers and unlimited quotas become an empty optional, so they count as no
 * limit.
 */
#include "runtime/cpu_count.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace corvane {
namespace {

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\n");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\n") - first + 1);
}

std::optional<long long> integer(std::string_view s) {
  s = trim(s);
  long long value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The whole trimmed text must be a number: "100000\n" passes, while "100000us" and an empty
  // string do not.
  if (ec != std::errc{} || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return value;
}

std::optional<std::size_t> quota_cpus(std::optional<long long> quota,
                                      std::optional<long long> period) {
  // A v1 quota of -1 means unlimited and ends here; the period check also keeps the division below
  // from dividing by zero.
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  // Rounds up, so a fraction of a CPU counts as one: 150000 over 100000 gives 249999 / 100000 = 2,
  // and 50000 gives 1.
  return static_cast<std::size_t>((*quota + *period - 1) / *period);
}

std::optional<std::string> read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

// The parts are views into the given text, which must outlive them. Empty parts are kept, so "a\n"
// split at newlines gives "a" and "".
std::vector<std::string_view> split(std::string_view s, char separator) {
  std::vector<std::string_view> parts;
  for (std::size_t at; (at = s.find(separator)) != std::string_view::npos;) {
    parts.push_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
  parts.push_back(s);
  return parts;
}

// mountinfo writes space, tab, newline and backslash in paths as octal escapes ("\040").
std::string unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto octal = [&](std::size_t at) { return s[at] >= '0' && s[at] <= '7'; };
    // A backslash without three octal digits after it is copied as it stands. "\040" becomes 0 *
    // 64 + 4 * 8 + 0 = 32, a space.
    if (s[i] == '\\' && i + 3 < s.size() && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Compares whole items, so "cpu" is not found in "cpuset,cpuacct".
bool has_item(std::string_view list, std::string_view item) {
  for (std::string_view part : split(list, ','))
    if (part == item) return true;
  return false;
}

struct Mount {
  std::string root;   // the part of the hierarchy mounted there
  std::string point;  // where it is mounted
};

// The cgroup2 mount (v2) or the cgroup mount carrying the cpu controller (v1).
std::optional<Mount> find_mount(std::string_view mountinfo, bool v2) {
  for (std::string_view line : split(mountinfo, '\n')) {
    const std::vector<std::string_view> fields = split(line, ' ');
    const auto dash = std::find(fields.begin(), fields.end(), "-");
    // The number of optional fields before the "-" varies, so the type and super options are
    // located from the dash. Short lines, including the empty one after the last newline, are
    // skipped.
    if (dash == fields.end() || dash - fields.begin() < 6 || fields.end() - dash < 4) continue;
    const std::string_view type = dash[1];
    const std::string_view super_options = dash[3];
    if (v2 ? type == "cgroup2" : type == "cgroup" && has_item(super_options, "cpu"))
      return Mount{unescape(fields[3]), unescape(fields[4])};
  }
  return std::nullopt;
}

// The process's cgroup path in the v2 hierarchy ("0::path") or under the v1 cpu controller.
std::optional<std::string> find_cgroup(std::string_view cgroups, bool v2) {
  for (std::string_view line : split(cgroups, '\n')) {
    const std::size_t first = line.find(':');
    if (first == std::string_view::npos) continue;
    // Only the first two colons separate fields, so a path that contains colons stays whole.
    const std::size_t second = line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, first);
    const std::string_view controllers = line.substr(first + 1, second - first - 1);
    const std::string_view path = line.substr(second + 1);
    if (v2 ? id == "0" && controllers.empty() : has_item(controllers, "cpu"))
      return std::string(path);
  }
  return std::nullopt;
}

std::optional<std::size_t> limit_in(const std::filesystem::path& dir, bool v2) {
  if (v2) {
    const auto text = read_file(dir / "cpu.max");
    return text ? cpu_max_limit(*text) : std::nullopt;
  }
  const auto quota = read_file(dir / "cpu.cfs_quota_us");
  const auto period = read_file(dir / "cpu.cfs_period_us");
  return quota && period ? cfs_limit(*quota, *period) : std::nullopt;
}

std::optional<std::size_t> hierarchy_limit(const std::filesystem::path& root,
                                           std::string_view cgroups, std::string_view mountinfo,
                                           bool v2) {
  const auto mount = find_mount(mountinfo, v2);
  const auto cgroup = find_cgroup(cgroups, v2);
  if (!mount || !cgroup) return std::nullopt;

  // Dropping the leading slash matters: appending an absolute path would replace the root instead
  // of extending it.
  const std::filesystem::path top = root / std::filesystem::path(mount->point).relative_path();
  // The cgroup path is relative to the hierarchy's root; the mount shows it from mount->root.
  std::string_view relative = *cgroup;
  if (mount->root != "/") {
    // The prefix must end at a path boundary: with a mount root of "/a", "/a/b" leaves "/b", but
    // "/ab" does not match.
    if (relative.starts_with(mount->root) &&
        (relative.size() == mount->root.size() || relative[mount->root.size()] == '/'))
      relative.remove_prefix(mount->root.size());
    else
      relative = {};  // not visible below this mount (another cgroup namespace): use its top
  }
  const std::filesystem::path below = std::filesystem::path(relative).relative_path();
  std::filesystem::path dir = below.empty() ? top : top / below;
  std::error_code ec;
  // The error code overload reports a missing directory as false instead of throwing.
  if (!std::filesystem::is_directory(dir, ec)) dir = top;

  // A quota on a parent also binds its children, so a directory allowing 4 CPUs under one allowing
  // 2 yields 2. Levels without a limit leave the result unchanged.
  std::optional<std::size_t> strictest;
  for (;;) {
    if (const auto limit = limit_in(dir, v2))
      strictest = strictest ? std::min(*strictest, *limit) : *limit;
    // The second test ends the walk at a filesystem root, whose parent is itself.
    if (dir == top || !dir.has_relative_path()) break;
    dir = dir.parent_path();
  }
  return strictest;
}

}  // namespace

std::optional<std::size_t> cpu_max_limit(std::string_view cpu_max) {
  const std::vector<std::string_view> fields = split(trim(cpu_max), ' ');
  // "max 100000" means no quota, so only the period would be left to read.
  if (fields.size() != 2 || fields[0] == "max") return std::nullopt;
  return quota_cpus(integer(fields[0]), integer(fields[1]));
}

std::optional<std::size_t> cfs_limit(std::string_view quota_us, std::string_view period_us) {
  return quota_cpus(integer(quota_us), integer(period_us));
}

std::optional<std::size_t> cgroup_cpu_limit(const std::filesystem::path& root) {
  const auto cgroups = read_file(root / "proc/self/cgroup");
  const auto mountinfo = read_file(root / "proc/self/mountinfo");
  if (!cgroups || !mountinfo) return std::nullopt;
  if (auto limit = hierarchy_limit(root, *cgroups, *mountinfo, true)) return limit;
  return hierarchy_limit(root, *cgroups, *mountinfo, false);
}

std::size_t choose_worker_count(std::optional<std::size_t> cgroup_limit, std::size_t affinity_cpus,
                                long online_cpus) {
  // The first positive source wins and the sources are not combined; the final 1 keeps the result
  // above zero.
  if (cgroup_limit && *cgroup_limit > 0) return *cgroup_limit;
  if (affinity_cpus > 0) return affinity_cpus;
  if (online_cpus > 0) return static_cast<std::size_t>(online_cpus);
  return 1;
}

}  // namespace corvane
