// A channel's state for the bot's decisions: from the channel map, or asked of Discord once.
#pragma once

#include "discord/channels.h"
#include "discord/rest.h"

#include <boost/asio/awaitable.hpp>

#include <optional>

namespace corvane::discord {

// The state of `channel`: the map's, or else Discord's answer to GET /channels/{id} (through the
// global budget), which the map then keeps, so that the channel is asked once. A refusal is kept
// too, as a channel of no known kind. Nothing when no answer came; the next call asks again.
boost::asio::awaitable<std::optional<ChannelState>> channel_state(Channels& channels, Rest& rest, Snowflake channel);

}  // namespace corvane::discord
