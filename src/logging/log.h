// The logging facade: every log line of the process goes through here to the console logger.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvane::logging {

// Most severe first; a record is written when its level is at most the threshold.
enum class Level : int { error = 1, warn = 2, info = 3, debug = 4, trace = 5 };

// The target and module path of the program's own lines.
inline constexpr std::string_view own_target = "corvane";

struct Record {
  Level level;
  std::string_view target;
  std::optional<std::string_view> module_path;
  std::string_view message;
};

// Least severe level any installed threshold lets through; 0 (nothing) until a logger is installed.
// Read before a record is built, so a dropped record costs one comparison and no formatting.
inline std::atomic<int> global_max_level{0};

// Installs the console logger as the process-wide one. Fails, returning the description, when a
// logger is installed already: "attempted to set a logger after the logging system was already
// initialized".
[[nodiscard]] std::optional<std::string> install(Level threshold);

// Hands a built record to the installed logger.
void write(const Record& record);

inline bool level_passes(Level level) {
  return static_cast<int>(level) <= global_max_level.load(std::memory_order_relaxed);
}

template <class... Args>
void log(Level level, std::string_view target, std::optional<std::string_view> module_path,
         fmt::format_string<Args...> format, Args&&... args) {
  if (!level_passes(level)) return;
  const std::string message = fmt::format(format, std::forward<Args>(args)...);
  write(Record{level, target, module_path, message});
}

template <class... Args>
void error(fmt::format_string<Args...> format, Args&&... args) {
  log(Level::error, own_target, own_target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(fmt::format_string<Args...> format, Args&&... args) {
  log(Level::warn, own_target, own_target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(fmt::format_string<Args...> format, Args&&... args) {
  log(Level::info, own_target, own_target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(fmt::format_string<Args...> format, Args&&... args) {
  log(Level::debug, own_target, own_target, format, std::forward<Args>(args)...);
}

}  // namespace corvane::logging
