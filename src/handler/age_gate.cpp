#include "handler/age_gate.h"

namespace corvane::handler {
namespace {

bool restricted_guild_channel(const std::optional<discord::ChannelState>& state) {
  return state && state->kind == discord::ChannelKind::guild && state->nsfw;
}

}  // namespace

bool age_restricted(const Place& place) {
  if (!place.channel) return false;
  // A thread has no flag of its own that counts: Discord judges it by its parent.
  if (place.channel->kind == discord::ChannelKind::thread) return restricted_guild_channel(place.parent);
  return restricted_guild_channel(place.channel);
}

}  // namespace corvane::handler
