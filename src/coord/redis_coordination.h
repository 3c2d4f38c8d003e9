// What the processes of one bot share through Redis: turns to identify, the global REST budget,
// which process handles a request message, and the saved gateway sessions. Each key lies under the bot's own prefix, so
// bots that share a Redis never meet. Where Redis cannot be reached, each falls back to what one
// process does alone, and uses Redis again once the connection is back.
#pragma once

#include "coord/redis_connection.h"
#include "discord/coordination.h"
#include "discord/event_handler.h"
#include "discord/global_budget.h"
#include "discord/session_store.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <string>

namespace corvane::coord {

// How long the shared entries live. Tests shorten them.
struct SharedTimes {
  // A bucket is taken for this long after each identify (Discord's 5 s).
  std::chrono::milliseconds identify_spacing{5'000};
  // A claim of a message being handled lives this long unless its process renews it, every
  // `claim_renewal`: a process that dies leaves its messages to others after at most this.
  std::chrono::milliseconds claim_lease{15'000};
  std::chrono::milliseconds claim_renewal{5'000};
  // How often a process waiting for another's handling of a message looks whether it ended.
  std::chrono::milliseconds claim_poll{500};
  // A handled message stays marked this long: longer than a session stays resumable, so that no
  // replay can bring it back unmarked.
  std::chrono::seconds done_kept{600};
  // The bot's REST requests are counted over this window: a second, and the way to Discord
  // (discord/global_budget.h).
  std::chrono::milliseconds rest_window{1'050};
  // The longest pause after a global 429 that one process passes on to the others.
  std::chrono::seconds longest_rest_pause{60};
  // A saved session stays this long: longer than Discord keeps a session resumable.
  std::chrono::seconds session_kept{600};
};

// The prefix of every key of the bot `bot` (its user id): "corvane:{ID}:". The braces keep a
// bot's keys in one slot of a Redis Cluster, as the scripts that touch two keys need.
std::string key_prefix(discord::Snowflake bot);

class RedisCoordination {
 public:
  // Loads the rules' scripts into Redis. The error is Redis's refusal ("SCRIPT LOAD refused:
  // NOPERM ..."), fatal at start: without the scripts no rule would be shared.
  static boost::asio::awaitable<boost::system::result<RedisCoordination, std::string>> start(
      std::shared_ptr<RedisConnection> redis, discord::Snowflake bot, SharedTimes times = {});

  // One identify per bucket per spacing across every process: a key per bucket, set only when
  // it is absent, that expires after the spacing. `fallback` gives turns while Redis is out of
  // reach.
  std::shared_ptr<discord::IdentifySlots> identify_slots(std::shared_ptr<discord::IdentifySlots> fallback) const;

  // At most `per_second` REST requests of the bot in any window of SharedTimes::rest_window,
  // whichever process sends them, counted in one key by Redis's clock; a 429 of the global limit
  // pauses every process. Each turn is first taken from `own`, the process's budget at the same
  // rate: its callers keep their order, and it alone paces them while Redis is out of reach.
  // Then the first caller of the process asks Redis for the bot's turn, the others waiting
  // behind it; the processes get the bot's turns in the order they began to wait.
  std::shared_ptr<discord::GlobalBudget> budget(unsigned per_second, std::shared_ptr<discord::GlobalBudget> own) const;

  // A key per request message: "running" (with the claimant's mark) while a process handles it,
  // renewed while the handling runs; "done" once it is over; deleted when the handling is cut by
  // a stop. A claimant that finds another's running claim waits until it is done (then the
  // message is not its to handle) or gone (then it takes it). While Redis is out of reach, or
  // answers with an error, every message is the process's own to handle. A renewal that finds
  // the claim lapsed takes it again; one that finds another process's claim cuts the handling
  // (through cuttable()). A "done" that cannot be written waits until Redis is back, for as long
  // as the mark would have lived.
  std::shared_ptr<discord::MessageClaims> claims() const;

  // `handler`, with each message's handling open to a cut by the claims: the handler the client
  // runs.
  std::shared_ptr<discord::EventHandler> cuttable(std::shared_ptr<discord::EventHandler> handler) const;

  // The saved session of one gateway connection, under a key that expires after
  // SharedTimes::session_kept, so that a process started on another machine resumes it.
  std::shared_ptr<discord::SessionStore> session_store(unsigned shard, unsigned shard_count) const;

  // Waits until the claims' last writes (a handling's end, or its cut) have reached Redis or
  // failed, for at most `bound`: before the process exits.
  boost::asio::awaitable<void> settle(std::chrono::milliseconds bound) const;

  struct Shared;

 private:
  explicit RedisCoordination(std::shared_ptr<Shared> shared);

  std::shared_ptr<Shared> shared_;
};

}  // namespace corvane::coord
