// The Discord client: the REST handle plus the gateway shards of this process, which feed an
// EventHandler.
#pragma once

#include "discord/channels.h"
#include "discord/coordination.h"
#include "discord/event_handler.h"
#include "discord/gateway_compression.h"
#include "discord/gateway_status.h"
#include "discord/rest.h"
#include "discord/session_store.h"
#include "discord/shard_plan.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace corvane::discord {

struct ClientOptions {
  RestEndpoint rest;
  // Tests shorten these.
  std::chrono::milliseconds gateway_timeout{30'000};  // connect, TLS and WebSocket handshakes
  std::chrono::milliseconds hello_timeout{20'000};    // from the open connection to Hello
  std::chrono::milliseconds ready_timeout{20'000};    // from the identify or resume to READY or RESUMED
  std::chrono::milliseconds reconnect_min_pause{1'000};
  std::chrono::milliseconds reconnect_max_pause{60'000};
  std::chrono::milliseconds stable_after{60'000};      // up this long: the pauses start small again
  // Between two identifies of one bucket (see default_identify_spacing).
  std::chrono::milliseconds identify_spacing = default_identify_spacing;

  // How the bot splits its servers over shards. None: one shard, 0 of 1, whose address comes from
  // GET /gateway, as a bot that never heard of shards. Set: the address, the recommended count
  // and the session start limit come from GET /gateway/bot, and this process runs its range.
  std::optional<Sharding> sharding;
  // Turns to identify, per bucket; none: an InProcessIdentifySlots with the identify spacing,
  // shared by this client's shards alone.
  std::shared_ptr<IdentifySlots> identify_slots;

  // Where each shard says what it does (a status added per shard at build, in shard order); none:
  // they tell no one.
  std::shared_ptr<GatewayStatusBoard> statuses;

  // Where each shard's session is saved for the next process, and read from at start; none:
  // nothing is saved or resumed across processes.
  SessionStores sessions;
  // Saves while running come at most this often: after handled messages, READY and RESUMED.
  std::chrono::milliseconds save_spacing{1'000};
  // A session in session is saved again after this long without a save, so that a quiet one's
  // saved time stays young enough for the next process to resume it.
  std::chrono::milliseconds save_refresh{60'000};
  // On shutdown(), how long handlings under way may still run before they are cut.
  std::chrono::milliseconds stop_timeout{20'000};
  // How the gateway's messages come compressed.
  GatewayCompression compression = GatewayCompression::payload;

  // Where every shard keeps the channels its guild and channel events name, before it delivers
  // the next event; none: they are not kept.
  std::shared_ptr<Channels> channels;
};

class Client {
 public:
  // Makes the REST request for the gateway address: GET /gateway, or GET /gateway/bot with
  // sharding (a second one on version 10 when Discord refuses version 8 with a 400). The error's
  // description is developer oriented (status and Discord's message, or the connection failure).
  // `options` has no default on purpose: g++ 12 copies a coroutine parameter initialised from a
  // default argument bit by bit.
  static boost::asio::awaitable<boost::system::result<Client, Error>> build(
      std::string token, std::shared_ptr<EventHandler> handler, ClientOptions options);

  // An empty client, as one left after a move: start() fails to boot its shard.
  Client() = default;
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // Runs the shards until they stop for good, each on its own strand: a shard that reconnects
  // leaves the others running. Ends without an error only when told to shut down. Ends with one
  // for the close codes 4004, 4010, 4011, 4013, 4014, 4012 on version 10 (after stopping the
  // other shards as shutdown() does), when the shards cannot be started, and, with sharding,
  // before any connection when the session start limit does not cover the shards. With session
  // stores, a saved session young enough is resumed first: Discord then replays what came after
  // it, less the messages already handled.
  boost::asio::awaitable<boost::system::result<void, Error>> start();

  std::shared_ptr<Rest> rest() const;

  // Stops every shard gracefully; start() then ends without an error. Once this returns no new
  // handling starts (a message that comes is left for the next process). Handlings under way
  // may run for the stop timeout, then they are cut (a cancellation of their task). Then each
  // connection is closed with a code that keeps its session resumable, and the session is
  // saved: its sequence lies below every message whose handling is not over, so that a resume
  // in the next process replays those. Safe from any thread, and more than once.
  void shutdown();

  // What the client and its shards share (discord/client_state.h).
  struct State;

 private:
  explicit Client(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace corvane::discord
