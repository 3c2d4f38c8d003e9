// Placeholder: the console logger is being written.
#include "logging/log.h"

#include <cstdio>
#include <mutex>

namespace corvane::logging {

std::optional<std::string> install(Level threshold) {
  static std::once_flag once;
  bool first = false;
  std::call_once(once, [&] { first = true; });
  if (!first) return "attempted to set a logger after the logging system was already initialized";
  global_max_level.store(static_cast<int>(threshold));
  return std::nullopt;
}

void write(const Record& record) {
  std::string line = fmt::format("[{}] {}\n", record.target, record.message);
  std::fwrite(line.data(), 1, line.size(), stdout);
}

}  // namespace corvane::logging
