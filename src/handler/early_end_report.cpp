#include "handler/early_end_report.h"

#include <fmt/format.h>

#include <unistd.h>

#include <cerrno>

namespace corvane::handler {

std::string early_end_line(const discord::Message& message, const EarlyEnd& end) {
  return fmt::format("corvane: stopped handling message {} in channel {} while {}: {}\n", message.id,
                     message.channel_id, end.place, end.error);
}

void report_early_end(const discord::Message& message, const EarlyEnd& end) {
  const std::string line = early_end_line(message, end);
  // Standard error is unbuffered: one write keeps the line whole. A failed write has nowhere to go.
  for (std::size_t done = 0; done < line.size();) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace corvane::handler
