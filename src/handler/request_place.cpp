/*
 * Gathers the state of a request's channel and, for a thread, of its parent into one Place.
 * `channels` and `rest` are held by reference across the waits, so they must outlive the
 * coroutine.
 */
#include "handler/request_place.h"

#include "discord/channel_lookup.h"

namespace corvane::handler {

boost::asio::awaitable<Place> request_place(discord::Channels& channels, discord::Rest& rest, discord::Snowflake channel,
                                            std::optional<discord::ChannelState> given) {
  Place place;
  // (No co_await inside ?: : g++ 12 miscompiles it.)
  if (given)
    place.channel = given;
  else
    place.channel = co_await discord::channel_state(channels, rest, channel);
  // Without a channel state, or with a parent id of 0, no second lookup is made.
  if (place.channel && place.channel->kind == discord::ChannelKind::thread && place.channel->parent != 0)
    place.parent = co_await discord::channel_state(channels, rest, place.channel->parent);
  co_return place;
}

}  // namespace corvane::handler
