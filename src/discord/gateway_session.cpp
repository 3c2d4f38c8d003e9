/*
 * Turns gateway payloads, heartbeat ticks and close codes into lists of actions for a driver, and
 * also splits gateway URLs and inflates single payloads. on_connected() has to run for each new
 * connection, because Hello is answered only once until it clears the flags. Hello then starts the
 * heartbeat and resumes if a session id and a sequence are held, else identifies. Those two and
 * the resume URL outlive the connection: READY, dispatches and restore() fill them, and
 * forget_session() drops them together.
 */
#include "discord/gateway_session.h"

#include "discord/wire.h"

#include <boost/json.hpp>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <random>
#include <utility>

namespace corvane::discord {
namespace {

namespace json = boost::json;

enum Op : std::int64_t {
  op_dispatch = 0,
  op_heartbeat = 1,
  op_reconnect = 7,
  op_invalid_session = 9,
  op_hello = 10,
  op_heartbeat_ack = 11,
};

// A missing key, a value of another type and a number above INT64_MAX all come out as nothing, so
// callers need no check of their own. A heartbeat interval written 41250.0 is a double and is
// refused too.
std::optional<std::int64_t> integer(const json::value* v) {
  if (v == nullptr) return std::nullopt;
  if (const auto* i = v->if_int64()) return *i;
  if (const auto* u = v->if_uint64(); u && *u <= INT64_MAX) return static_cast<std::int64_t>(*u);
  return std::nullopt;
}

StopShard fatal(std::string_view text, Error::Refused refused = Error::Refused::nothing) {
  return StopShard{Error{std::string(text), {std::string(text)}, refused}};
}

}  // namespace

GatewaySession::GatewaySession(std::string credential, std::string gateway_url, ApiVersion version,
                               std::function<double()> random, ShardId shard)
    : credential_(std::move(credential)),
      shard_(shard),
      gateway_url_(std::move(gateway_url)),
      version_(version),
      random_(std::move(random)) {
  // The engine lives inside the lambda, which must be mutable for each call to move it on.
  if (!random_) {
    random_ = [engine = std::mt19937_64{std::random_device{}()}]() mutable {
      return std::uniform_real_distribution<double>{0.0, 1.0}(engine);
    };
  }
}

std::optional<GatewayAddress> GatewaySession::address() const {
  std::optional<GatewayAddress> address;
  // A resume URL that does not parse falls through to the first address; the session is still held
  // then, so Hello resumes it there.
  if (resumable() && !resume_url_.empty()) address = parse_gateway_url(resume_url_, version_);
  if (!address) address = parse_gateway_url(gateway_url_, version_);
  // The parsed target already has a query with the version in it, so "&" is the right joint:
  // "/?v=10" becomes "/?v=10&compress=zlib-stream".
  if (address && compression_ != GatewayCompression::payload)
    address->target += "&compress=" + std::string(compress_query_value(compression_));
  return address;
}

// Resets what belongs to one connection and leaves the session for Hello to resume. Clearing the
// failure count here is what makes on_connect_failed() count only failures in a row.
void GatewaySession::on_connected() {
  resume_address_failures_ = 0;
  hello_seen_ = false;
  awaiting_ack_ = false;
  established_ = false;
  resumed_ = false;
}

void GatewaySession::restore(std::string session_id, std::int64_t sequence, std::string resume_url) {
  if (sequence < 0) return;  // not a sequence Discord sent: identify afresh
  session_id_ = std::move(session_id);
  sequence_ = sequence;
  resume_url_ = std::move(resume_url);
  resume_address_failures_ = 0;
}

void GatewaySession::on_connect_failed() {
  // The same choice as in address(): only a failure at the resume address counts, since one at the
  // first address says nothing against the session.
  const bool at_resume_address = resumable() && !resume_url_.empty() && parse_gateway_url(resume_url_, version_);
  if (!at_resume_address) return;
  // An address that cannot be reached twice running is likely gone for good; resuming there
  // forever would keep the bot off the gateway.
  if (++resume_address_failures_ >= 2) forget_session();
}

// With id and sequence gone, resumable() is false, so address() returns to the first address and
// the next Hello identifies. The API version and the application's id and flags stay.
void GatewaySession::forget_session() {
  resume_address_failures_ = 0;
  session_id_.clear();
  sequence_.reset();
  resume_url_.clear();
}

// Version 8 asks for 32509; version 10 adds bit 15, giving 32509 + 32768 = 65277.
std::uint64_t GatewaySession::intents() const {
  return version_ == ApiVersion::v8 ? gateway_intents : gateway_intents_v10;
}

std::string GatewaySession::identify() const {
  // Version 10 names the properties without the "$" that version 8 wanted.
  const bool v8 = version_ == ApiVersion::v8;
  json::object properties;
  properties[v8 ? "$os" : "os"] = "linux";
  properties[v8 ? "$browser" : "browser"] = client_name;
  properties[v8 ? "$device" : "device"] = client_name;
  json::object d;
  d["token"] = credential_;
  d["intents"] = intents();
  d["shard"] = json::array{shard_.id, shard_.count};
  d["large_threshold"] = 250;
  // Under transport compression Discord compresses no payload on its own; asking for both would
  // only be ignored.
  d["compress"] = compression_ == GatewayCompression::payload;
  d["v"] = number(version_);
  d["properties"] = std::move(properties);
  return json::serialize(json::object{{"op", 2}, {"d", std::move(d)}});
}

std::string GatewaySession::resume() const {
  json::object d;
  d["token"] = credential_;
  d["session_id"] = session_id_;
  // on_payload() calls this only when resumable() holds, so the 0 never goes out from there.
  d["seq"] = sequence_.value_or(0);
  return json::serialize(json::object{{"op", 6}, {"d", std::move(d)}});
}

std::string GatewaySession::heartbeat() const {
  // Names the last sequence taken in, or null when none is held, as before the first numbered
  // dispatch of a fresh session.
  return sequence_ ? "{\"op\":1,\"d\":" + std::to_string(*sequence_) + "}" : "{\"op\":1,\"d\":null}";
}

GatewayActions GatewaySession::on_payload(std::string_view text) {
  boost::system::error_code ec;
  json::value value = json::parse(text, ec);
  const json::object* payload = ec ? nullptr : value.if_object();
  // Text that is not a JSON object, or has no integer op, is skipped without an action, and the
  // connection goes on.
  if (payload == nullptr) return {};
  auto op = integer(payload->if_contains("op"));
  if (!op) return {};
  const json::value* d = payload->if_contains("d");

  switch (*op) {
    case op_hello: {
      // One Hello per connection: another would start a second heartbeat and a second identify.
      if (hello_seen_) return {};
      const json::object* hello = d ? d->if_object() : nullptr;
      auto interval = hello ? integer(hello->if_contains("heartbeat_interval")) : std::nullopt;
      // Both bounds are themselves accepted: 1000 and 600000 ms pass, 999 does not.
      if (!interval || *interval < min_heartbeat_interval.count() || *interval > max_heartbeat_interval.count())
        return {Reconnect{true}};
      hello_seen_ = true;
      awaiting_ack_ = false;
      std::chrono::milliseconds every{*interval};
      // The clamp keeps the first beat between 0 and one interval even if a supplied `random`
      // strays outside its range. With 41250 ms and a share of 0.5, the first beat comes after
      // 20625 ms.
      double share = std::clamp(random_(), 0.0, 1.0);
      std::chrono::milliseconds first{static_cast<std::int64_t>(static_cast<double>(*interval) * share)};
      // StartHeartbeat stands before the frame in both lists, so a driver working in order has the
      // beat running before an identify waits for its turn.
      if (resumable()) return {StartHeartbeat{every, first}, SendFrame{resume(), false, true}};
      return {StartHeartbeat{every, first}, SendFrame{identify(), true}};
    }
    case op_heartbeat_ack:
      if (!std::exchange(awaiting_ack_, false)) return {};  // none awaited: an answer to Discord's own ask
      return {HeartbeatAcked{}};
    case op_heartbeat:
      // An answer to Discord's own ask leaves awaiting_ack_ alone and is not marked as a
      // heartbeat, so neither the dead-connection check nor the latency depends on it.
      return {SendFrame{heartbeat()}};
    case op_reconnect:
      return {Reconnect{false}};
    case op_invalid_session:
      // Only a literal true keeps the session for a resume; false, a missing d or another type
      // drops it.
      if (!(d && d->is_bool() && d->get_bool())) forget_session();
      return {Reconnect{true}};
    case op_dispatch:
      break;
    default:
      return {};
  }

  if (auto s = integer(payload->if_contains("s"))) {
    // Discord counts from 1; a negative number is no sequence a resume could name.
    if (*s < 0) return {};
    // Stored before the event is looked at, so that types ignored or not decodable below still
    // move the sequence that heartbeats and resumes name.
    sequence_ = *s;
  }
  const json::value* type_value = payload->if_contains("t");
  const json::string* type = type_value ? type_value->if_string() : nullptr;
  if (type == nullptr || d == nullptr) return {};
  if (*type == "MESSAGE_CREATE") {
    if (auto message = decode_message(*d)) return {Deliver{std::move(*message), sequence_.value_or(0)}};
  } else if (*type == "INTERACTION_CREATE") {
    if (auto interaction = decode_interaction(*d))
      return {DeliverInteraction{std::move(*interaction), sequence_.value_or(0)}};
  } else if (*type == "READY") {
    const json::object* ready = d->if_object();
    const json::value* id = ready ? ready->if_contains("session_id") : nullptr;
    if (id && id->is_string()) session_id_ = std::string(id->get_string());
    // Discord asks that the session be resumed there rather than on the first address.
    const json::value* resume_url = ready ? ready->if_contains("resume_gateway_url") : nullptr;
    // Emptied when READY names no URL, so that an earlier session's address is not used for this
    // one.
    resume_url_ = resume_url && resume_url->is_string() ? std::string(resume_url->get_string()) : std::string{};
    const json::value* application = ready ? ready->if_contains("application") : nullptr;
    const json::object* app = application ? application->if_object() : nullptr;
    if (auto id = app ? decode_snowflake(app->if_contains("id")) : std::nullopt) application_id_ = *id;
    const auto flags = app ? integer(app->if_contains("flags")) : std::nullopt;
    // Replaced at each READY, with a missing or negative number becoming none, whereas the
    // application id above keeps its old value when READY gives none.
    application_flags_ = flags && *flags >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(*flags)) : std::nullopt;
    established_ = true;
  } else if (*type == "RESUMED") {
    established_ = true;
    resumed_ = true;
  } else if (auto change = decode_channel_change(*type, *d)) {
    return {UpdateChannels{std::move(*change)}};
  }
  return {};
}

GatewayActions GatewaySession::on_heartbeat_due() {
  // No ACK since the last heartbeat: the connection is dead (a "zombie"); resume on a new one.
  if (awaiting_ack_) return {Reconnect{false}};
  // Only the ACK or a new connection's start clears this, so Discord has one full interval to
  // answer before the next tick gives the connection up.
  awaiting_ack_ = true;
  return {SendFrame{heartbeat(), false, false, true}};
}

// A code ends in one of three ways: the shard stops, the session is forgotten before reconnecting,
// or, by default, it is kept and the next Hello resumes it.
GatewayActions GatewaySession::on_close(std::uint16_t code) {
  switch (code) {
    case 4004:
      return {fatal("Sent invalid authentication", Error::Refused::token)};
    case 4013:
      return {fatal("Invalid gateway intents were provided")};
    case 4014:
      // The one privileged intent the bot asks for is Message Content.
      return {StopShard{Error{"Disallowed gateway intents were provided", {std::string(message_content_missing)},
                              Error::Refused::intents}}};
    // The shard count is fixed for the run: no further attempt can succeed.
    case 4010:
      return {fatal("Invalid shard")};
    case 4011:
      return {fatal("Sharding required")};
    case 4012:
      // On version 10 there is no further version to move to. MoveToApiV10 precedes Reconnect, so
      // a driver working in order switches the client before it connects again.
      if (version_ == ApiVersion::v10) return {fatal("Invalid API version")};
      // Version 8 is switched off: identify anew on version 10, on the first address.
      version_ = ApiVersion::v10;
      forget_session();
      return {MoveToApiV10{}, Reconnect{false}};
    case 4007:  // invalid sequence
    case 4009:  // session timed out
      forget_session();
      return {Reconnect{false}};
    default:
      return {Reconnect{false}};
  }
}

std::optional<GatewayAddress> parse_gateway_url(std::string_view url, ApiVersion version) {
  constexpr std::string_view scheme = "wss://";
  if (url.size() < scheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < scheme.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return std::nullopt;
  url.remove_prefix(scheme.size());
  std::size_t rest = url.find_first_of("/?#");
  std::string_view authority = url.substr(0, rest);
  std::string_view path = rest == std::string_view::npos ? std::string_view{} : url.substr(rest);
  if (auto hash = path.find('#'); hash != std::string_view::npos) path = path.substr(0, hash);
  // User information is refused, as it would otherwise be read as part of the host. An "@" in the
  // path is allowed.
  if (authority.find('@') != std::string_view::npos) return std::nullopt;

  GatewayAddress address;
  std::string_view host = authority;
  std::string_view port;
  // Brackets enclose an IPv6 literal, whose own colons must not be taken for the port's. They are
  // stripped from the host, and only a port may follow them.
  if (authority.starts_with('[')) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  for (char c : host)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  // An empty port, as in "host:", keeps 443. Trailing characters, 0 and anything above 65535 are
  // refused.
  if (!port.empty()) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc{} || end != port.data() + port.size() || value == 0 || value > 65535)
      return std::nullopt;
    address.port = static_cast<std::uint16_t>(value);
  }
  address.host = std::string(host);
  // A target has to start with a slash: "?a=1" becomes "/?a=1", and a bare host gets "/".
  std::string target = path.empty() || path[0] != '/' ? "/" + std::string(path) : std::string(path);
  target += target.find('?') == std::string::npos ? "?v=" : "&v=";
  target += std::to_string(number(version));
  // A space or line break here would split the request line of the WebSocket handshake.
  for (char c : target)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  address.target = std::move(target);
  return address;
}

boost::system::result<std::string> inflate_payload(std::string_view data, std::size_t limit) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
  std::string out;
  // Starts at four times the input, at least 1024 bytes and at most the limit: 100 bytes get 1024,
  // 10000 get 40000.
  out.resize(std::min<std::size_t>(std::max<std::size_t>(data.size() * 4, 1024), limit));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  int status = Z_OK;
  while (true) {
    if (z.total_out == out.size()) {
      // Leaves the status at Z_OK, so a payload that needs more than the limit is reported as
      // incomplete below.
      if (out.size() >= limit) break;
      out.resize(std::min(out.size() * 2, limit));
    }
    // Set anew in each pass, because the resize may have moved the buffer; total_out tells where
    // to go on.
    z.next_out = reinterpret_cast<Bytef*>(out.data() + z.total_out);
    z.avail_out = static_cast<uInt>(out.size() - z.total_out);
    status = inflate(&z, Z_NO_FLUSH);
    if (status != Z_OK) break;
    if (z.avail_in == 0 && z.avail_out != 0) break;  // input ran out before the stream ended
  }
  std::size_t produced = z.total_out;
  // Bytes left after the stream's end make the payload as bad as a stream cut short.
  bool complete = status == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (!complete) return boost::system::errc::make_error_code(boost::system::errc::bad_message);
  out.resize(produced);
  return out;
}

}  // namespace corvane::discord
