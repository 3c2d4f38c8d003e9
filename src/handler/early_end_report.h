// The diagnostic line of a handling that stopped early.
#pragma once

#include "discord/model.h"
#include "handler/early_end.h"

#include <string>

namespace corvane::handler {

// "corvane: stopped handling message M in channel C while <place>: <error>\n"
std::string early_end_line(const discord::Message& message, const EarlyEnd& end);

// Writes it to standard error in one piece, so concurrent diagnostics never mix.
void report_early_end(const discord::Message& message, const EarlyEnd& end);

}  // namespace corvane::handler
