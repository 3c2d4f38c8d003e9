// What the bot knows of the channels it sees: each one's kind, whether Discord marks it
// age-restricted, and a thread's parent. Filled from the gateway's guild, channel and thread
// events, and from GET /channels/{id} for a channel no event named. Small: a few tens of bytes a
// channel, for bots in many servers.
#pragma once

#include "discord/model.h"

#include <boost/json/fwd.hpp>
#include <boost/unordered/unordered_flat_map.hpp>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::discord {

enum class ChannelKind : std::uint8_t {
  guild,   // a guild channel that holds messages (text, announcement, voice, stage, forum, media)
  thread,  // a thread, which Discord judges by its parent
  direct,  // a direct message or a group DM
  other,   // a category, a directory, or a type the bot does not know
};

struct ChannelState {
  ChannelKind kind = ChannelKind::other;
  bool nsfw = false;     // Discord's age-restricted flag
  Snowflake parent = 0;  // a thread's channel (for others, their category); 0 when none
  friend bool operator==(const ChannelState&, const ChannelState&) = default;
};

// The kind of Discord's channel `type`.
ChannelKind channel_kind(std::int64_t type);

// One channel object (a gateway event's, a REST answer's, or an interaction's `channel`): its id,
// guild (0 when none) and state. Nothing when it has no id or no type.
struct ChannelEntry {
  Snowflake id = 0;
  Snowflake guild = 0;
  ChannelState state;
};
std::optional<ChannelEntry> decode_channel(const boost::json::value& channel, Snowflake guild = 0);

// What one gateway dispatch changes: channels to put (new or changed), channels to remove, and
// a guild whose channels all go.
struct ChannelChange {
  std::vector<ChannelEntry> put;
  std::vector<Snowflake> removed;
  std::optional<Snowflake> dropped_guild;
};

// The change that a dispatch of type `type` with data `d` makes: GUILD_CREATE (its channels and
// threads), CHANNEL_CREATE, CHANNEL_UPDATE, THREAD_CREATE, THREAD_UPDATE, THREAD_LIST_SYNC (the
// threads), CHANNEL_DELETE, THREAD_DELETE and GUILD_DELETE. Nothing for other dispatches.
std::optional<ChannelChange> decode_channel_change(std::string_view type, const boost::json::value& d);

// The map, shared by every shard and handling of the process. Thread-safe.
class Channels {
 public:
  void apply(const ChannelChange& change);
  void put(const ChannelEntry& entry);
  std::optional<ChannelState> find(Snowflake channel) const;
  std::size_t size() const;

 private:
  // 16 bytes a channel beside its id: the guild is an index into `guilds_`, as a bot's channels
  // come from far fewer guilds.
  struct Slot {
    Snowflake parent;
    std::uint32_t guild;
    ChannelKind kind;
    bool nsfw;
  };
  std::uint32_t guild_index(Snowflake guild);

  mutable std::mutex mutex_;
  boost::unordered_flat_map<Snowflake, Slot> channels_;
  boost::unordered_flat_map<Snowflake, std::uint32_t> guild_indices_;
};

}  // namespace corvane::discord
