// The console logger's pieces: the line layout, the colour decision and the standard-output sink.
#pragma once

#include "logging/log.h"

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace corvane::logging {

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);

// A wall-clock instant in the local time zone (TZ counts), milliseconds truncated.
struct LocalTime {
  std::tm fields{};
  int millisecond = 0;
};
LocalTime local_time(std::chrono::system_clock::time_point when);

// Appends one line: "2021-02-14 09:05:03,042 INFO  [corvane] Sent 123\n". With `colour` only the
// level field (fill space included) is wrapped in its SGR sequence and a reset.
void append_line(std::string& out, const Record& record, const LocalTime& when, bool colour);

// Colour: CLICOLOR_FORCE other than "0" turns it on; else NO_COLOR (even empty) turns it off;
// else CLICOLOR "0" turns it off; else it is on exactly on a terminal. `getenv` gives a
// variable's value or null when it is unset.
bool decide_colour(const std::function<const char*(const char*)>& getenv, bool stdout_is_terminal);

// Writes whole lines to one file descriptor from any thread, one write per line where the
// descriptor allows it, without interleaving. It never raises SIGPIPE and never blocks for long:
// a descriptor that stays full for `stall_limit` loses lines (later lines are then only tried
// once each until the reader catches up again), and one whose reader is gone is given up.
class LineSink {
 public:
  explicit LineSink(int fd, std::chrono::milliseconds stall_limit = std::chrono::seconds(1));
  ~LineSink();
  LineSink(const LineSink&) = delete;
  LineSink& operator=(const LineSink&) = delete;

  // True when the whole line was passed on.
  bool write_line(std::string_view line);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace corvane::logging
