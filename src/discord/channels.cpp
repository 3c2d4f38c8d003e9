/*
 * Turns gateway events and channel objects into plain changes, and keeps the resulting map of
 * channels behind one mutex. Decoding touches no shared state: decode_channel_change builds a
 * ChannelChange, and Channels::apply then carries it out under the lock. A single channel, such as
 * one from a REST answer, takes the same path through put. Guilds are stored as small indices that
 * stay assigned for the life of the map.
 */
#include "discord/channels.h"

#include "discord/wire.h"

#include <boost/json.hpp>

namespace corvane::discord {
namespace json = boost::json;

ChannelKind channel_kind(std::int64_t type) {
  switch (type) {
    case 0:   // GUILD_TEXT
    case 2:   // GUILD_VOICE, whose text chat is a channel of its own
    case 5:   // GUILD_ANNOUNCEMENT
    case 13:  // GUILD_STAGE_VOICE
    case 15:  // GUILD_FORUM
    case 16:  // GUILD_MEDIA
      return ChannelKind::guild;
    case 10:  // ANNOUNCEMENT_THREAD
    case 11:  // PUBLIC_THREAD
    case 12:  // PRIVATE_THREAD
      return ChannelKind::thread;
    case 1:  // DM
    case 3:  // GROUP_DM
      return ChannelKind::direct;
    default:
      return ChannelKind::other;
  }
}

// A missing id or an unusable type yields nothing, while a missing or non-boolean nsfw reads as
// false. The caller's `guild` is a fallback that the object's own guild_id overrides, as channels
// nested in a GUILD_CREATE come without one.
std::optional<ChannelEntry> decode_channel(const json::value& value, Snowflake guild) {
  const json::object* channel = value.if_object();
  if (channel == nullptr) return std::nullopt;
  const auto id = decode_snowflake(channel->if_contains("id"));
  const json::value* type = channel->if_contains("type");
  if (!id || type == nullptr || !type->is_int64()) return std::nullopt;
  ChannelEntry entry{*id, guild, {channel_kind(type->get_int64()), false, 0}};
  if (const auto own = decode_snowflake(channel->if_contains("guild_id"))) entry.guild = *own;
  const json::value* nsfw = channel->if_contains("nsfw");
  entry.state.nsfw = nsfw != nullptr && nsfw->is_bool() && nsfw->get_bool();
  if (const auto parent = decode_snowflake(channel->if_contains("parent_id"))) entry.state.parent = *parent;
  return entry;
}

// Nothing means the event is of another type or lacks what it needs. An empty change is a valid
// answer too: a GUILD_CREATE without lists gives one, and applying it alters nothing.
std::optional<ChannelChange> decode_channel_change(std::string_view type, const json::value& d) {
  const json::object* data = d.if_object();
  if (data == nullptr) return std::nullopt;
  ChannelChange change;
  const auto guild = decode_snowflake(data->if_contains("guild_id"));
  // The channels of a list member, each in `guild` unless it names its own.
  auto put_all = [&](const char* member, Snowflake in) {
    const json::value* list = data->if_contains(member);
    if (list == nullptr || !list->is_array()) return;
    // A list entry that does not decode is skipped, so one odd channel does not cost the rest of
    // its guild.
    for (const json::value& channel : list->get_array())
      if (auto entry = decode_channel(channel, in)) change.put.push_back(*entry);
  };
  if (type == "GUILD_CREATE") {
    const auto id = decode_snowflake(data->if_contains("id"));
    if (!id) return std::nullopt;
    put_all("channels", *id);
    put_all("threads", *id);
  } else if (type == "CHANNEL_CREATE" || type == "CHANNEL_UPDATE" || type == "THREAD_CREATE" ||
             type == "THREAD_UPDATE") {
    auto entry = decode_channel(d, guild.value_or(0));
    if (!entry) return std::nullopt;
    change.put.push_back(*entry);
  } else if (type == "THREAD_LIST_SYNC") {
    put_all("threads", guild.value_or(0));
  } else if (type == "CHANNEL_DELETE" || type == "THREAD_DELETE") {
    const auto id = decode_snowflake(data->if_contains("id"));
    if (!id) return std::nullopt;
    change.removed.push_back(*id);
  } else if (type == "GUILD_DELETE") {
    const auto id = decode_snowflake(data->if_contains("id"));
    if (!id) return std::nullopt;
    change.dropped_guild = *id;
  } else {
    return std::nullopt;
  }
  return change;
}

// Needs mutex_ held. The size is read before the insertion, so the first guild gets 0 and the
// second 1; a known guild keeps its index. Entries must not be erased: with guilds at 0 and 1,
// erasing the first would leave size 1, and the next guild would share index 1 with the second.
std::uint32_t Channels::guild_index(Snowflake guild) {
  const auto [it, added] = guild_indices_.try_emplace(guild, static_cast<std::uint32_t>(guild_indices_.size()));
  return it->second;
}

// One lock covers the whole change, so find sees it entirely or not at all. Removals come after
// the puts and win if an id is in both.
void Channels::apply(const ChannelChange& change) {
  std::lock_guard lock(mutex_);
  for (const ChannelEntry& entry : change.put)
    channels_.insert_or_assign(entry.id, Slot{entry.state.parent, guild_index(entry.guild), entry.state.kind,
                                              entry.state.nsfw});
  for (const Snowflake id : change.removed) channels_.erase(id);
  if (change.dropped_guild) {
    // A guild without an index has no channels here. Otherwise the whole map is walked, as no list
    // of channels per guild is kept; the index stays for the guild's return.
    const auto it = guild_indices_.find(*change.dropped_guild);
    if (it != guild_indices_.end()) {
      const std::uint32_t index = it->second;
      boost::unordered::erase_if(channels_, [index](const auto& channel) { return channel.second.guild == index; });
    }
  }
}

// Takes the lock through apply, and std::mutex is not recursive, so this must not be called with
// mutex_ held.
void Channels::put(const ChannelEntry& entry) { apply(ChannelChange{{entry}, {}, std::nullopt}); }

// Returns a copy, because a flat map moves its elements when it grows and a reference would not
// outlive the lock. Nothing means the channel is unknown, which differs from a known channel of
// kind `other`.
std::optional<ChannelState> Channels::find(Snowflake channel) const {
  std::lock_guard lock(mutex_);
  const auto it = channels_.find(channel);
  if (it == channels_.end()) return std::nullopt;
  return ChannelState{it->second.kind, it->second.nsfw, it->second.parent};
}

std::size_t Channels::size() const {
  std::lock_guard lock(mutex_);
  return channels_.size();
}

}  // namespace corvane::discord
