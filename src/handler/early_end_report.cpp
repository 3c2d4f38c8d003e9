#include "handler/early_end_report.h"

#include <fmt/format.h>

#include "logging/journal.h"

namespace corvane::handler {

std::string early_end_line(const discord::Message& message, const EarlyEnd& end) {
  return fmt::format("corvane: stopped handling message {} in channel {} while {}: {}\n", message.id,
                     message.channel_id, end.place, end.error);
}

void report_early_end(const discord::Message& message, const EarlyEnd& end) {
  // One write per line, so concurrent diagnostics never mix; a closed or full stderr never blocks.
  logging::write_error_output(early_end_line(message, end));
}

}  // namespace corvane::handler
