// What the gateway connections and the handlings of one bot ask of each other when they run in
// several processes: turns to identify, and which process handles a request message. Each has
// an implementation for a bot that runs in one process alone; a shared store can stand in for it
// when several processes run the bot together. (The global REST budget and the saved sessions
// are the same kind of thing: discord/global_budget.h, discord/session_store.h.)
#pragma once

#include "discord/model.h"

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <memory>

namespace corvane::discord {

// Discord lets a bot identify once per bucket every 5 s, whichever process does it: shard s is in
// bucket s % max_concurrency. Its 5 s count from the identifies' arrival, a turn from when it is
// taken, so the turns keep a little more apart than the identifies must: the same spacing for the
// turns of one process alone and for those shared by several.
inline constexpr std::chrono::milliseconds default_identify_spacing{5'250};

class IdentifySlots {
 public:
  virtual ~IdentifySlots() = default;

  // Resumes when a connection in `bucket` may identify now; the bucket is then taken for the
  // spacing. A caller cancelled while it waits gets operation_aborted and takes nothing.
  virtual boost::asio::awaitable<boost::system::error_code> take(unsigned bucket) = 0;
};

// Which process handles a request message: during a resharding, old and new sets of shards
// receive the same messages, and a wrong setting can overlap two processes' shards. The first to
// claim a message handles it; the others never do.
class MessageClaims {
 public:
  virtual ~MessageClaims() = default;

  // True when this process is to handle `message`: it holds the claim from now until it calls
  // finished() or released(). False when another handling has the message, or had it to its end.
  virtual boost::asio::awaitable<bool> claim(Snowflake message) = 0;
  // The handling came to its end (done, or ended early): the message is never handled again.
  virtual void finished(Snowflake message) = 0;
  // The handling was cut before its end (the process stops): another process may take the
  // message when Discord delivers it again.
  virtual void released(Snowflake message) = 0;
};

// A process that runs the bot alone: every request message it receives is its own to handle.
std::shared_ptr<MessageClaims> in_process_claims();

}  // namespace corvane::discord
