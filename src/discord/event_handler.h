// What the Discord client calls for the events it receives.
#pragma once

#include "discord/api_version.h"
#include "discord/interaction.h"
#include "discord/model.h"
#include "discord/rest.h"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>

namespace corvane::discord {

// Given with every event: the shared REST handle of the client that received it.
struct Context {
  std::shared_ptr<Rest> rest;
};

// What a READY told the shard, and what it asked for in the identify.
struct ReadyInfo {
  Snowflake application_id = 0;  // 0 when READY named none
  ApiVersion version = ApiVersion::v8;
  std::uint64_t intents = 0;
  std::optional<std::uint64_t> application_flags;  // none when READY gave none
};

class EventHandler {
 public:
  virtual ~EventHandler() = default;
  // A created message. Each call runs as a task of its own; the client never awaits it.
  virtual boost::asio::awaitable<void> message(Context context, Message message);
  // An application command, as a message is handed on: a task of its own, kept and cut by a
  // stop like a message's.
  virtual boost::asio::awaitable<void> interaction(Context context, Interaction interaction);
  // A new session began (READY, not a resume): a task of its own, which a stop does not wait for.
  virtual boost::asio::awaitable<void> ready(Context context, ReadyInfo ready);
};

}  // namespace corvane::discord
