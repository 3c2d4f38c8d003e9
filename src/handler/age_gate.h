// Where a work for adults may be posted. Discord allows adult content only in age-restricted
// channels, so an R-18 or R-18G work goes only there, and wherever the bot cannot tell, it does
// not go. The rule alone, without I/O.
#pragma once

#include "discord/channels.h"

#include <optional>

namespace corvane::handler {

// What the bot knows of the place a request came from: its channel's state, and for a thread,
// the state of the thread's parent. Nothing where the state is unknown.
struct Place {
  std::optional<discord::ChannelState> channel;
  std::optional<discord::ChannelState> parent;
};

// A guild channel whose age-restricted flag is set, or a thread whose parent is one. Never a
// direct message, never a channel of another kind, never a place whose state is unknown.
bool age_restricted(const Place& place);

// The reason a work for adults is not shown elsewhere.
inline constexpr std::string_view adults_only_reason = "for adults only: not shown outside age-restricted channels";

}  // namespace corvane::handler
