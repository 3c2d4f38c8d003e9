// The pieces of Discord's data model that the bot reads and writes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane::discord {

using Snowflake = std::uint64_t;

// A created or edited message: only the fields the bot reads.
struct Message {
  Snowflake id = 0;
  Snowflake channel_id = 0;
  std::string content;
};

// A failure of the Discord client: its description and, nearest first, its causes.
struct Error {
  std::string description;
  std::vector<std::string> causes;
  // What Discord refused for good, which no retry mends: the token (a 401, or the gateway's close
  // 4004) or the intents the identify asked for (close 4014).
  enum class Refused { nothing, token, intents } refused = Refused::nothing;
};

// One attached file of a created message.
struct AttachmentFile {
  std::string filename;
  std::string data;
};

// The JSON payload of a created message ("payload_json").
struct CreateMessage {
  std::string content;
  bool tts = false;
  // Sent with "enforce_nonce": Discord then creates one message for every copy of the post it
  // receives within a few minutes. Empty: none.
  std::string nonce;
  // A reply to this message of the same channel ("message_reference"), which pings no one, its
  // author included. None: a message of its own.
  std::optional<Snowflake> reply_to;
};

// One gateway connection of a bot that splits its servers over several: shard `id` of `count`.
// A bot that does not split them is shard 0 of 1.
struct ShardId {
  unsigned id = 0;
  unsigned count = 1;
  friend bool operator==(const ShardId&, const ShardId&) = default;
};

// How many new gateway sessions (identifies) Discord still allows the bot, and how many of its
// shards may identify at once (each in its own bucket).
struct SessionStartLimit {
  unsigned total = 0;
  unsigned remaining = 0;
  std::chrono::milliseconds reset_after{0};  // until `remaining` is back at `total`
  unsigned max_concurrency = 1;
};

// The answer to GET /gateway/bot.
struct GatewayBot {
  std::string url;
  unsigned shards = 1;  // the count Discord recommends
  SessionStartLimit session_start_limit;
};

}  // namespace corvane::discord
