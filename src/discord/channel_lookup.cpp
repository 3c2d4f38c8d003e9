#include "discord/channel_lookup.h"

namespace corvane::discord {

boost::asio::awaitable<std::optional<ChannelState>> channel_state(Channels& channels, Rest& rest, Snowflake channel) {
  if (auto known = channels.find(channel)) co_return known;
  auto asked = co_await rest.get_channel(channel);
  if (!asked) co_return std::nullopt;
  // Discord answered: what it said is kept, a refusal as a channel that is nothing the bot knows.
  const ChannelEntry entry = asked->value_or(ChannelEntry{channel, 0, {}});
  // An event may have put it meanwhile; the event is the newer word.
  if (auto known = channels.find(channel)) co_return known;
  channels.put(entry);
  co_return entry.state;
}

}  // namespace corvane::discord
