// The standard process_* metrics of a Prometheus client, read from /proc at each scrape.
#pragma once

#include "metrics/exposition.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane::ops {

// The figures of /proc/PID/stat that the metrics use.
struct ProcessStat {
  double cpu_seconds = 0;       // user and system time
  double start_seconds = 0;     // since boot
  std::uint64_t virtual_bytes = 0;
  std::uint64_t resident_pages = 0;
};

// Parses the text of /proc/PID/stat (the command name in parentheses may hold spaces and
// parentheses itself); nothing when the fields are not there.
std::optional<ProcessStat> parse_proc_stat(std::string_view text, long ticks_per_second);

// The "btime" line of /proc/stat: the boot time in seconds since the Unix epoch.
std::optional<double> parse_boot_time(std::string_view proc_stat);

// Appends process_cpu_seconds_total, process_start_time_seconds, process_resident_memory_bytes,
// process_virtual_memory_bytes, process_open_fds and process_max_fds for this process; a figure
// that cannot be read is left out.
void write_process_metrics(metrics::Exposition& out);

}  // namespace corvane::ops
