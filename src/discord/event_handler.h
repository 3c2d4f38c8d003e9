// What the Discord client calls for the events it receives.
#pragma once

#include "discord/api_version.h"
#include "discord/interaction.h"
#include "discord/model.h"
#include "discord/rest.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

namespace corvane::discord {

// Given with every event: the shared REST handle of the client that received it.
struct Context {
  std::shared_ptr<Rest> rest;
  // The process is stopping: the event came after the stop began (only interactions are handed on
  // then, to be told so).
  bool stopping = false;
};

// On a stop, how long handlings that it cuts have to end: what a cut command still says to its user
// goes within it.
inline constexpr std::chrono::seconds cut_grace{1};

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
  // Whether message() acts on `message`. Only such messages are kept in the delivery ledger, so
  // that other traffic never fills the saved session, and handed on.
  virtual bool wants(const Message& message) const;
  // A created message. Each call runs as a task of its own; the client never awaits it.
  virtual boost::asio::awaitable<void> message(Context context, Message message);
  // An application command, as a message is handed on: a task of its own, kept and cut by a
  // stop like a message's. One that comes during the stop is handed on too, with
  // `context.stopping` set, to be answered that the bot is restarting.
  virtual boost::asio::awaitable<void> interaction(Context context, Interaction interaction);
  // A new session began (READY, not a resume): a task of its own, which a stop does not wait for.
  virtual boost::asio::awaitable<void> ready(Context context, ReadyInfo ready);
};

}  // namespace corvane::discord
