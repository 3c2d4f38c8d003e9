// The pieces of Discord's data model that the bot reads and writes.
#pragma once

#include <cstdint>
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
};

}  // namespace corvane::discord
