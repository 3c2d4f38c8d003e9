// The gateway protocol of one shard, free of I/O: events in, actions out. A thin driver owns the
// socket, the timers and the handler tasks, and does what the actions say.
#pragma once

#include "discord/api_version.h"
#include "discord/channels.h"
#include "discord/gateway_compression.h"
#include "discord/interaction.h"
#include "discord/model.h"

#include <boost/system/result.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane::discord {

inline constexpr std::uint64_t gateway_intents = 32509;
inline constexpr std::uint64_t message_content_intent = std::uint64_t{1} << 15;
// Version 10 sends message text only with MESSAGE_CONTENT on top.
inline constexpr std::uint64_t gateway_intents_v10 = gateway_intents | message_content_intent;

// READY's application flags that grant Message Content: one for verified bots, one for the
// others (the developer portal's switch).
inline constexpr std::uint64_t message_content_granted_flags = (std::uint64_t{1} << 18) | (std::uint64_t{1} << 19);
inline bool message_content_granted(std::uint64_t application_flags) {
  return (application_flags & message_content_granted_flags) != 0;
}
// Said when Discord withholds Message Content: at READY, and in the report of close 4014.
inline constexpr std::string_view message_content_missing =
    ".p requests will arrive empty: switch on the Message Content intent in the developer portal (Bot page)";

// Send this text frame.
struct SendFrame {
  std::string text;
  bool identify = false;  // an identify: it goes when the shard's bucket gives it a turn
  bool resume = false;    // the frame is a resume
  bool heartbeat = false; // a heartbeat whose ACK is awaited: its round trip is the latency
};
// Heartbeat every `interval`, the first one `first` from now (a random share of the interval, so
// that clients cut off at once do not beat in step).
struct StartHeartbeat {
  std::chrono::milliseconds interval;
  std::chrono::milliseconds first;
};
// Hand a created message to the event handler.
struct Deliver {
  Message message;
  std::int64_t sequence = 0;  // of the dispatch that carried it
};
// Hand an application command to the event handler.
struct DeliverInteraction {
  Interaction interaction;
  std::int64_t sequence = 0;  // of the dispatch that carried it
};
// Bring the channel map up to date: a guild, channel or thread event.
struct UpdateChannels {
  ChannelChange change;
};
// Drop this connection and open a new one; `pause` first when Discord asked for it.
struct Reconnect {
  bool pause = false;
};
// Stop the shard for good with this error.
struct StopShard {
  Error error;
};
// Discord refused API version 8: the whole client speaks version 10 from now on.
struct MoveToApiV10 {};
// The ACK of the heartbeat sent last came.
struct HeartbeatAcked {};

// Hello's heartbeat intervals that the bot accepts (Discord sends about 41 s). Anything else is a
// broken peer, and is met as a dropped connection: the driver's clock has to add two of them.
inline constexpr std::chrono::milliseconds min_heartbeat_interval{1'000};
inline constexpr std::chrono::milliseconds max_heartbeat_interval{600'000};

// The close code with which the bot leaves a connection on purpose and keeps its session: Discord
// ends the session on 1000 and 1001 only.
inline constexpr std::uint16_t resumable_close_code = 4000;

using GatewayAction =
    std::variant<SendFrame, StartHeartbeat, Deliver, DeliverInteraction, Reconnect, StopShard, MoveToApiV10,
HeartbeatAcked, UpdateChannels>;
using GatewayActions = std::vector<GatewayAction>;

// A gateway address split for connecting: "wss://host[:port][/path]" plus the version query.
struct GatewayAddress {
  std::string host;
  std::uint16_t port = 443;
  std::string target;  // path and query, "/?v=8" for a bare host
};
std::optional<GatewayAddress> parse_gateway_url(std::string_view url, ApiVersion version);

class GatewaySession {
 public:
  // `gateway_url` is the address from the gateway request; `random` yields numbers in [0, 1)
  // (a seeded engine when empty); `shard` is what the identify names.
  explicit GatewaySession(std::string credential, std::string gateway_url = {},
                          ApiVersion version = ApiVersion::v8, std::function<double()> random = {},
                          ShardId shard = {});

  // Where the next connection goes: the address READY named for resuming while the session can
  // be resumed, else the address from the gateway request (for a fresh identify). Empty when
  // that address is not a wss:// URL.
  std::optional<GatewayAddress> address() const;
  ApiVersion version() const { return version_; }

  // How Discord is asked to compress: payloads (identify says so) or the whole connection's
  // stream (the address says so, and identify then asks for nothing more). Payload until set.
  void set_compression(GatewayCompression compression) { compression_ = compression; }
  GatewayCompression compression() const { return compression_; }

  // A new connection is open; nothing is sent before Hello, and a second Hello is ignored.
  void on_connected();
  // The connection to address() could not be opened (resolving, connecting, TLS or the
  // WebSocket handshake failed). After the resume address has failed twice in a row, the
  // session is given up: the next connection identifies afresh on the first address.
  void on_connect_failed();
  // A text payload arrived (inflated already when it came compressed).
  GatewayActions on_payload(std::string_view json);
  // The heartbeat interval has passed.
  GatewayActions on_heartbeat_due();
  // Discord closed the connection with a close frame.
  GatewayActions on_close(std::uint16_t code);

  // True once this connection got READY or RESUMED; resumed() tells which.
  bool established() const { return established_; }
  bool resumed() const { return resumed_; }
  bool resumable() const { return !session_id_.empty() && sequence_.has_value(); }

  // The session a connection of an earlier process left: the next connection resumes it at
  // `resume_url` (the first address when empty), after `sequence`. A negative sequence restores
  // nothing.
  void restore(std::string session_id, std::int64_t sequence, std::string resume_url);
  const std::string& session_id() const { return session_id_; }
  std::optional<std::int64_t> sequence() const { return sequence_; }
  const std::string& resume_url() const { return resume_url_; }

  // The bot's application, as the last READY named it: the owner of its commands and of the
  // interactions' webhooks.
  std::optional<Snowflake> application_id() const { return application_id_; }
  // Its flags, as the last READY gave them; none when it gave none.
  std::optional<std::uint64_t> application_flags() const { return application_flags_; }
  // The intents the identify asks for.
  std::uint64_t intents() const;

  std::string identify() const;
  std::string resume() const;
  std::string heartbeat() const;

 private:
  void forget_session();

  std::string credential_;
  ShardId shard_;
  std::string gateway_url_;
  std::string resume_url_;
  ApiVersion version_;
  GatewayCompression compression_ = GatewayCompression::payload;
  std::function<double()> random_;
  std::string session_id_;
  std::optional<std::int64_t> sequence_;
  std::optional<Snowflake> application_id_;
  std::optional<std::uint64_t> application_flags_;
  int resume_address_failures_ = 0;  // in a row
  bool hello_seen_ = false;  // on this connection
  bool awaiting_ack_ = false;
  bool established_ = false;
  bool resumed_ = false;
};

// One compressed payload: a complete zlib stream. Fails on a broken stream or beyond `limit`.
boost::system::result<std::string> inflate_payload(std::string_view data,
                                                   std::size_t limit = 256u << 20);

}  // namespace corvane::discord
