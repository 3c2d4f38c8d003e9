// Where a request came from, as the age gate judges it: the channel's state, and a thread's
// parent's, from the channel map or from Discord.
#pragma once

#include "discord/channels.h"
#include "discord/rest.h"
#include "handler/age_gate.h"

#include <boost/asio/awaitable.hpp>

#include <optional>

namespace corvane::handler {

// The place of a request in `channel`. `given` is the channel as the request itself described it
// (an interaction's `channel` object), taken before the map. A thread's parent comes from the map,
// or from Discord once (discord::channel_state).
boost::asio::awaitable<Place> request_place(discord::Channels& channels, discord::Rest& rest, discord::Snowflake channel,
                                            std::optional<discord::ChannelState> given = std::nullopt);

}  // namespace corvane::handler
