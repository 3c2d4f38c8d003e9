// The gateway protocol of one shard, free of I/O: events in, actions out. A thin driver owns the
// socket, the timers and the handler tasks, and does what the actions say.
#pragma once

#include "discord/model.h"

#include <boost/system/result.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane::discord {

inline constexpr std::uint64_t gateway_intents = 32509;

// Send this text frame.
struct SendFrame {
  std::string text;
};
// Heartbeat every `interval` from now on (the first one after a full interval).
struct StartHeartbeat {
  std::chrono::milliseconds interval;
};
// Hand a created message to the event handler.
struct Deliver {
  Message message;
};
// Drop this connection and open a new one; `pause` first when Discord asked for it.
struct Reconnect {
  bool pause = false;
};
// Stop the shard for good with this error.
struct StopShard {
  Error error;
};

using GatewayAction = std::variant<SendFrame, StartHeartbeat, Deliver, Reconnect, StopShard>;
using GatewayActions = std::vector<GatewayAction>;

class GatewaySession {
 public:
  explicit GatewaySession(std::string credential);

  // A new connection is open; nothing is sent before Hello.
  void on_connected();
  // A text payload arrived (inflated already when it came compressed).
  GatewayActions on_payload(std::string_view json);
  // The heartbeat interval has passed.
  GatewayActions on_heartbeat_due();
  // Discord closed the connection with a close frame.
  GatewayActions on_close(std::uint16_t code);

  // True once this connection got READY or RESUMED.
  bool established() const { return established_; }
  bool resumable() const { return !session_id_.empty() && sequence_.has_value(); }

  std::string identify() const;
  std::string resume() const;
  std::string heartbeat() const;

 private:
  std::string credential_;
  std::string session_id_;
  std::optional<std::int64_t> sequence_;
  bool awaiting_ack_ = false;
  bool established_ = false;
};

// A gateway address split for connecting: "wss://host[:port][/path]" plus the version query.
struct GatewayAddress {
  std::string host;
  std::uint16_t port = 443;
  std::string target;  // path and query, "/?v=8" for a bare host
};
std::optional<GatewayAddress> parse_gateway_url(std::string_view url);

// One compressed payload: a complete zlib stream. Fails on a broken stream or beyond `limit`.
boost::system::result<std::string> inflate_payload(std::string_view data,
                                                   std::size_t limit = 256u << 20);

}  // namespace corvane::discord
