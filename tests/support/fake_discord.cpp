/*
 * Runs a TLS server on one thread that plays Discord's REST API and gateway for tests. Each
 * accepted socket gets a `serve` coroutine that answers HTTP requests in turn and, on an upgrade,
 * hands the stream to `gateway`, which reads frames while `writer` drains the connection's outbox.
 * Connections, sessions and scripted answers belong to that thread, so public methods that change
 * them post there; what tests read back is guarded by `mutex`, and `bump` wakes `wait_until`.
 * Sessions outlive connections, so a dispatch made while no client is connected can be replayed on
 * a resume.
 */
#include "fake_discord.h"
#include "support/fake_discord_reading.h"
#include "support/gateway_compressor.h"
#include "net/authority.h"

#include "text/utf8.h"

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <deque>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <strings.h>
#include <thread>

namespace corvane::test {
namespace {

using namespace fake_discord_reading;

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Stream = beast::ssl_stream<beast::tcp_stream>;
using Request = http::request<http::string_body>;
using Clock = std::chrono::steady_clock;

// Failures come back as the first element of the result instead of an exception, so a coroutine
// can test for a lost peer and simply return.
constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// One item of a connection's outbox. `raw_binary` bypasses the connection's compressor, `close`
// sends a close frame with `code`, and `drop` cuts the TCP connection without one.
struct Out {
  enum Kind { text, binary, raw_binary, close, drop } kind = text;
  std::string data;
  std::uint16_t code = 0;
};

// One gateway session, kept across connections (and so across bot processes): its dispatches by
// sequence, for a resume's replay.
struct Session {
  // The last number given out. Not every numbered event is kept in `dispatches`: READY takes 1,
  // for instance, but is not there to replay.
  long long sequence = 0;
  std::vector<std::pair<long long, std::string>> dispatches;
  unsigned shard = 0;
};

// One websocket connection, shared by its reader and its writer. `wake` is not used to measure
// time: the writer sleeps on it while the outbox is empty, and cancelling it ends that sleep.
// `push` must run on the io thread, since nothing locks the outbox.
struct Gateway {
  Gateway(Stream stream) : ws(std::move(stream)), wake(ws.get_executor()) {}
  void push(Out out) {
    outbox.push_back(std::move(out));
    wake.cancel();
  }
  websocket::stream<Stream> ws;
  asio::steady_timer wake;
  std::deque<Out> outbox;
  int id = 0;
  bool done = false;
  std::string session;  // once READY or RESUMED went out
  int shard = -1;       // likewise
  // Transport compression, when the connect URL asked for it: every message goes out binary, as
  // the next piece of the connection's one stream.
  std::unique_ptr<GatewayCompressor> stream;
};

}  // namespace

// Names compare without regard to case and the first match wins. An absent header and an empty one
// both give an empty string.
std::string DiscordRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) return value;
  return {};
}

long long GatewayFrame::op() const { return op_of(text); }

struct FakeDiscord::Impl {
  // The socket is bound and listening before the thread starts, so when the constructor returns
  // the port is known and a client may connect at once. With port 0 the system chooses one, which
  // is why the number is read back from the acceptor before the gateway address is built.
  explicit Impl(FakeDiscordOptions opts)
      : options(std::move(opts)), io(std::make_unique<asio::io_context>(1)), tls(asio::ssl::context::tls_server) {
    tls.use_certificate_chain_file(options.cert_file);
    tls.use_private_key_file(options.key_file, asio::ssl::context::pem);
    acceptor = std::make_unique<tcp::acceptor>(*io);
    tcp::endpoint endpoint{asio::ip::make_address(options.address), options.port};
    acceptor->open(endpoint.protocol());
    acceptor->set_option(tcp::acceptor::reuse_address(true));
    acceptor->bind(endpoint);
    acceptor->listen();
    port = acceptor->local_endpoint().port();
    interval = options.heartbeat_interval;
    session_starts_remaining = options.session_starts_remaining;
    if (options.gateway_url.empty()) {
      gateway_url = "wss://" + net::bracketed_host(options.address) + ':' + std::to_string(port);
    } else {
      gateway_url = options.gateway_url;
    }
    if (!options.record_file.empty()) record.open(options.record_file, std::ios::app);
    asio::co_spawn(*io, accept(), asio::detached);
    thread = std::thread([this] { io->run(); });
  }

  // The thread is stopped and joined first, so the rest can touch its state without a lock. The
  // acceptor and the connections hold I/O objects of the context, so these references go before it
  // does.
  ~Impl() {
    asio::post(*io, [this] {
      error_code ignored;
      acceptor->close(ignored);
    });
    io->stop();
    thread.join();
    acceptor.reset();
    current.reset();
    open_connections.clear();
    io.reset();  // destroys the sessions still pending
  }

  // The caller holds `mutex`. The counter lets `wait_until` notice a change that came while it was
  // testing its condition unlocked, when a notification alone would be missed.
  void bump() {
    ++version;
    changed.notify_all();
  }

  // Writes one JSON object per line, flushed at once so that another process can follow the file.
  // Callers hold `mutex`, which keeps the lines in the order of the recorded events.
  void write_record(const json::object& line) {
    if (!record.is_open()) return;
    record << json::serialize(line) << '\n';
    record.flush();
  }

  asio::awaitable<void> accept() {
    while (true) {
      auto [ec, socket] = co_await acceptor->async_accept(tuple);
      // A closed acceptor ends the loop; another error costs only that one connection.
      if (ec == asio::error::operation_aborted || !acceptor->is_open()) co_return;
      if (ec) continue;
      // As Discord answers: each write goes at once, not after the peer's ACK of the last.
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      asio::co_spawn(*io, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    Stream stream{std::move(socket), tls};
    // The deadline covers the TLS handshake only. It is lifted afterwards, because a kept-alive
    // connection may idle between requests and a gateway connection may stay open for as long as
    // the test runs.
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(30));
    auto [handshake] = co_await stream.async_handshake(asio::ssl::stream_base::server, tuple);
    if (handshake) co_return;
    beast::get_lowest_layer(stream).expires_never();
    beast::flat_buffer buffer;
    buffer.reserve(16 * 1024);  // a TLS record at a time: a smaller buffer reads uploads in 512-byte pieces
    while (true) {
      http::request_parser<http::string_body> parser;
      // 256 MiB; Beast's default limit for a request body is 1 MiB, which would reject larger
      // uploads.
      parser.body_limit(256u << 20);
      // A request counts from its head, as Discord counts it; a large body takes a while to read.
      auto [head, head_bytes] = co_await http::async_read_header(stream, buffer, parser, tuple);
      if (head) co_return;
      const auto arrived = Clock::now();
      auto [read, bytes] = co_await http::async_read(stream, buffer, parser, tuple);
      if (read) co_return;
      Request request = parser.release();
      // The stream moves into the gateway coroutine, so nothing here may use it afterwards and the
      // request loop ends.
      if (websocket::is_upgrade(request)) {
        co_await gateway(std::move(stream), std::move(request));
        co_return;
      }
      RestAnswer answer = record_and_pick(request, arrived);
      // The request is already recorded and its effects done, but the client sees the TLS session
      // end without a response. The deadline bounds the wait for the client's own shutdown.
      if (answer.close_unanswered) {
        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
        co_await stream.async_shutdown(tuple);
        co_return;
      }
      // The coroutine sleeps on a timer set to the end of time, which keeps the stream in its
      // frame and so the connection open: the client waits until its own timeout.
      if (answer.hang) {
        asio::steady_timer forever{co_await asio::this_coro::executor, asio::steady_timer::time_point::max()};
        co_await forever.async_wait(tuple);
        co_return;
      }
      http::response<http::string_body> response{static_cast<http::status>(answer.status), request.version()};
      for (const auto& [name, value] : answer.headers) response.set(name, value);
      // A content type given by a scripted answer wins; an empty body, such as that of a 204, gets
      // none.
      if (!answer.body.empty() && response.find(http::field::content_type) == response.end())
        response.set(http::field::content_type, "application/json");
      response.body() = std::move(answer.body);
      response.keep_alive(request.keep_alive());
      response.prepare_payload();
      auto [write, written] = co_await http::async_write(stream, response, tuple);
      if (write || !request.keep_alive()) co_return;
    }
  }

  // Records the request, then picks its answer: the next scripted one for this exact method and
  // target, else what `as_discord` makes. Since recording comes first, a test can see a request
  // before its client has the answer. Must be called without `mutex`, which is taken here and
  // again further down.
  RestAnswer record_and_pick(const Request& request, Clock::time_point arrived) {
    DiscordRequest recorded;
    recorded.method = std::string(request.method_string());
    recorded.target = std::string(request.target());
    for (const auto& field : request) recorded.headers.emplace_back(field.name_string(), field.value());
    recorded.body = request.body();
    recorded.at = arrived;

    // Headers are written as an array of pairs, which keeps their order and any repeated names; an
    // object would lose both.
    json::object line{{"kind", "http"}, {"method", recorded.method}, {"target", recorded.target}};
    json::array headers;
    for (const auto& [name, value] : recorded.headers) headers.push_back(json::array{json::string(name), json::string(value)});
    line["headers"] = std::move(headers);
    // A JSON string has to be valid UTF-8, so a body with other bytes, such as an upload, is
    // written as base64 under another name.
    if (text::is_valid_utf8(recorded.body))
      line["body"] = recorded.body;
    else
      line["body_base64"] = base64(recorded.body);

    // The key has the form "GET /api/v10/gateway", query string included if there is one. It and
    // the channel are taken now because `recorded` is moved away below.
    std::string key = recorded.method + ' ' + recorded.target;
    std::string channel = channel_of(recorded.target);
    {
      std::lock_guard lock{mutex};
      write_record(line);
      requests.push_back(std::move(recorded));
      bump();
    }
    // Scripted answers are used up in the order they were added, one per request; once the queue
    // is empty the default answer returns.
    if (auto it = scripted.find(key); it != scripted.end() && !it->second.empty()) {
      RestAnswer answer = std::move(it->second.front());
      it->second.pop_front();
      if (!answer.close_unanswered) return answer;
      // The request takes effect although the client never hears of it. A post with an enforced
      // nonce creates message 1001, say, and the connection closes; when the client retries with
      // the same nonce, it gets 1001 again and no second message is made.
      answer = as_discord(request, key.substr(0, key.find(' ')), channel);
      answer.close_unanswered = true;
      return answer;
    }
    return as_discord(request, key.substr(0, key.find(' ')), channel);
  }

  // What Discord answers: the gateway address, 204 for typing, the message a post created (or the
  // one its enforced nonce names), the edited message.
  RestAnswer as_discord(const Request& request, const std::string& method, const std::string& channel) {
    std::string_view target = request.target();
    // Checked before the other routes, so every v8 path is refused, the gateway address included.
    // The request has been recorded all the same.
    if (options.refuse_v8_rest && target.starts_with("/api/v8/"))
      return {400, R"({"message":"Invalid API version","code":50041})", {}};
    if (method == "GET" && (target == "/api/v8/gateway" || target == "/api/v10/gateway"))
      return {200, json::serialize(json::object{{"url", gateway_url}}), {}};
    if (method == "GET" && (target == "/api/v8/gateway/bot" || target == "/api/v10/gateway/bot")) {
      json::object limit{{"total", options.session_starts_total},
                         {"remaining", session_starts_remaining},
                         {"reset_after", options.session_starts_reset_after.count()},
                         {"max_concurrency", options.max_concurrency}};
      return {200,
              json::serialize(json::object{
                  {"url", gateway_url}, {"shards", options.recommended_shards}, {"session_start_limit", std::move(limit)}}),
              {}};
    }
    if (method == "POST" && target.ends_with("/typing")) return {204, {}, {}};
    // This has to come before the message routes: an edit of a webhook's "/messages/@original"
    // also contains "/messages" and would be taken for an edit in a channel.
    if (auto answer = application(request, method)) return std::move(*answer);
    if (method == "POST" && target.ends_with("/messages")) return post(request, channel);
    if (target.find("/messages") != std::string_view::npos && method == "PATCH") {
      // The id is the last path segment: ".../messages/1001" gives "1001". Only messages that came
      // in a MESSAGE_CREATE dispatch are held in `created`; for another id the answer is the
      // minimal message below.
      std::string id(target.substr(target.rfind('/') + 1));
      {
        // Like Discord, an edit answers with the whole message as it now stands.
        std::lock_guard lock{mutex};
        if (auto it = created.find(id); it != created.end()) {
          // Works on a copy, so the stored message keeps its own flags.
          json::object message = it->second;
          message["flags"] = 4;
          return {200, json::serialize(message), {}};
        }
      }
      return {200, R"({"id":")" + id + R"(","channel_id":")" + channel + R"(","content":"","flags":4})", {}};
    }
    return {404, R"({"code":0,"message":"404: Not Found"})", {}};
  }

  // The application's side: its global commands, and the answers to interactions.
  std::optional<RestAnswer> application(const Request& request, const std::string& method) {
    std::string_view target = request.target();
    for (std::string_view prefix : {"/api/v8/", "/api/v10/"})
      if (target.starts_with(prefix)) target.remove_prefix(prefix.size());
    // With the API prefix gone, "webhooks/1/abc" gives "webhooks" for 0, "1" for 1 and "abc" for
    // 2. A segment past the end is empty.
    auto part = [&](std::size_t n) {  // the n-th path segment
      std::string_view rest = target;
      for (std::size_t i = 0; i < n; ++i) {
        const auto slash = rest.find('/');
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
      }
      return std::string(rest.substr(0, rest.find('/')));
    };
    if (target.starts_with("applications/") && target.ends_with("/commands")) {
      std::lock_guard lock{mutex};
      // A PUT replaces the whole list; another method just reads back what is held, which is "[]"
      // at first.
      if (method == "PUT") {
        error_code ec;
        auto value = json::parse(request.body(), ec);
        if (ec || !value.is_array()) return RestAnswer{400, R"({"code":50035,"message":"Invalid Form Body"})", {}};
        // Like Discord: each command gets its id, application and version.
        json::array held;
        for (auto& command : value.as_array()) {
          json::object object = command.as_object();
          // Ids come from the counter that messages use, so a command and a message never share
          // one. The version repeats the id, so it changes with each PUT.
          object["id"] = std::to_string(++next_message_id);
          object["application_id"] = part(1);
          object["version"] = std::to_string(next_message_id);
          if (!object.contains("description")) object["description"] = "";
          held.push_back(std::move(object));
        }
        commands = json::serialize(held);
        bump();
      }
      return RestAnswer{200, commands, {}};
    }
    if (method == "POST" && target.starts_with("interactions/") && target.ends_with("/callback")) {
      // As Discord: an interaction is acknowledged once; a second callback is refused.
      std::lock_guard lock{mutex};
      // The segment is the interaction's id; `insert` reports false when it was there already.
      if (!acknowledged.insert(part(1)).second)
        return RestAnswer{400, R"({"message":"Interaction has already been acknowledged.","code":40060})", {}};
      return RestAnswer{204, {}, {}};
    }
    if (target.starts_with("webhooks/")) {
      std::string channel;
      {
        // The lock covers the lookup only, because `post` takes the same mutex and would deadlock
        // if it were still held. A token that no dispatched interaction brought gives channel "0".
        std::lock_guard lock{mutex};
        channel = channel_of_token.contains(part(2)) ? channel_of_token[part(2)] : "0";
      }
      if (method == "POST") return post(request, channel, part(2));
      if (method == "PATCH" && target.ends_with("/messages/@original")) {
        error_code ec;
        auto value = json::parse(request.body(), ec);
        // The answer echoes the content sent, or an empty string without one. The edit is not
        // added to `created_messages`; tests find it among the requests.
        const json::value* content = !ec && value.is_object() ? value.as_object().if_contains("content") : nullptr;
        json::object message{{"id", "1"}, {"channel_id", channel}, {"content", content ? *content : json::value("")}};
        return RestAnswer{200, json::serialize(message), {}};
      }
    }
    return std::nullopt;
  }

  // Creates a message from the payload and answers with it. `webhook` is the token when the post
  // came through a webhook and empty for a post to a channel.
  RestAnswer post(const Request& request, const std::string& channel, std::string webhook = {}) {
    const json::object payload = payload_of(request);
    std::string nonce;
    // A nonce may be a string or an integer; both are held as text, so 42 and "42" count as the
    // same.
    if (const auto* value = payload.if_contains("nonce")) {
      if (value->is_string())
        nonce = value->as_string();
      else if (value->is_int64())
        nonce = std::to_string(value->as_int64());
    }
    // Repeats are recognised only when the payload asks for it with a true `enforce_nonce`.
    // Otherwise two posts with one nonce create two messages.
    const auto* enforce = payload.if_contains("enforce_nonce");
    const bool enforced = !nonce.empty() && enforce && enforce->is_bool() && enforce->as_bool();
    std::lock_guard lock{mutex};
    if (enforced) {
      // A repeat gets the first answer word for word, and neither the list of messages nor the
      // version changes.
      if (auto it = message_of_nonce.find(nonce); it != message_of_nonce.end()) return {200, it->second, {}};
    }
    // The counter starts at 1000 and is raised first, so the first id is 1001.
    CreatedMessage message{std::to_string(++next_message_id), channel, {}, nonce, std::move(webhook)};
    if (const auto* content = payload.if_contains("content"); content && content->is_string())
      message.content = content->as_string();
    json::object object{{"id", message.id}, {"channel_id", channel}, {"content", message.content}, {"flags", 0}};
    if (!nonce.empty()) object["nonce"] = nonce;
    std::string text = json::serialize(object);
    if (enforced) message_of_nonce[nonce] = text;
    created_messages.push_back(std::move(message));
    bump();
    return {200, std::move(text), {}};
  }

  // Serves one gateway connection from the websocket handshake to its end. This coroutine only
  // reads and queues: what it answers goes through the outbox, so frames leave in the order they
  // were pushed, whoever pushed them.
  asio::awaitable<void> gateway(Stream stream, Request request) {
    auto connection = std::make_shared<Gateway>(std::move(stream));
    const std::string target(request.target());
    const bool v8 = target.find("v=8") != std::string::npos;
    // Thirty seconds for the handshake, then no idle limit and no pings, so the server never ends
    // a silent connection by itself.
    connection->ws.set_option(websocket::stream_base::timeout{
        std::chrono::seconds(30), websocket::stream_base::none(), false});
    connection->ws.read_message_max(64u << 20);
    // `serve` has already read the upgrade request, so it is passed in instead of being read from
    // the stream.
    auto [accepted] = co_await connection->ws.async_accept(request, tuple);
    if (accepted) co_return;
    if (target.find("compress=zstd-stream") != std::string::npos)
      connection->stream = GatewayCompressor::make(discord::GatewayCompression::zstd_stream);
    else if (target.find("compress=zlib-stream") != std::string::npos)
      connection->stream = GatewayCompressor::make(discord::GatewayCompression::zlib_stream);
    {
      std::lock_guard lock{mutex};
      connection->id = ++connection_count;
      targets.push_back(target);
      write_record(json::object{{"kind", "gateway-open"}, {"connection", connection->id}, {"target", target}});
      bump();
    }
    // The newest connection becomes the target of `send`, `dispatch`, `close` and `drop`, even
    // while older ones stay open.
    current = connection;
    open_connections.insert(connection);
    // Queued before the writer starts, so the hello is the first message on the connection.
    if (options.send_hello)
      connection->push({Out::text, R"({"op":10,"d":{"heartbeat_interval":)" + std::to_string(interval.count()) + "}}"});
    asio::co_spawn(*io, writer(connection), asio::detached);

    beast::flat_buffer buffer;
    while (true) {
      auto [read, bytes] = co_await connection->ws.async_read(buffer, tuple);
      // This error means a close handshake took place, so there is a code to record. A cut
      // connection fails with another error: it adds no code and leaves its session ready for a
      // resume.
      if (read == websocket::error::closed) {
        const std::uint16_t code = connection->ws.reason().code;
        std::lock_guard lock{mutex};
        close_codes.push_back(code);
        // Like Discord: a client that leaves with 1000 or 1001 ends its session.
        if (code == 1000 || code == 1001) sessions.erase(connection->session);
        write_record(json::object{{"kind", "gateway-close"}, {"connection", connection->id}, {"code", code}});
        bump();
      }
      if (read) break;
      std::string text = beast::buffers_to_string(buffer.data());
      buffer.consume(buffer.size());
      long long op = op_of(text);
      // The fields needed are read from the frame now, since its text is moved into the record
      // below.
      const auto resume = op == 6 ? resume_of(text) : std::nullopt;
      const auto [shard, shard_count] = op == 2 ? identify_shard(text) : std::pair<unsigned, unsigned>{0, 1};
      {
        std::lock_guard lock{mutex};
        json::object line{{"kind", "gateway"}, {"connection", connection->id}};
        error_code ec;
        auto value = json::parse(text, ec);
        if (ec)
          line["text"] = text;
        else
          line["payload"] = std::move(value);
        write_record(line);
        // An identify is filed under the shard it names, because the connection's own shard is set
        // only once the identify is accepted; before that it is -1.
        frames.push_back({connection->id, std::move(text), Clock::now(), op == 2 ? static_cast<int>(shard) : connection->shard});
        bump();
      }
      // The refusal is only queued; reading goes on until the connection really ends, so the
      // client's close is still recorded.
      if ((op == 2 || op == 6) && v8 && options.refuse_v8_gateway) {
        connection->push({Out::close, {}, 4012});
        continue;
      }
      // Without `auto_ready` an identify or resume is recorded but gets no answer from here; the
      // test sends what it wants.
      if (op == 2 && options.auto_ready) {
        // An expected count of 0 accepts any.
        if (options.expected_shard_count != 0 && shard_count != options.expected_shard_count) {
          connection->push({Out::close, {}, 4011});
          continue;
        }
        // Shards count from 0, so with a count of 2 the valid ones are 0 and 1, and 2 is refused.
        if (shard >= shard_count) {
          connection->push({Out::close, {}, 4010});
          continue;
        }
        // Like Discord: one identify per bucket per spacing; a sooner one is refused.
        const unsigned bucket = shard % std::max(1u, options.max_concurrency);
        if (options.identify_spacing.count() > 0) {
          const auto last = bucket_identified.find(bucket);
          if (last != bucket_identified.end() && Clock::now() - last->second < options.identify_spacing) {
            connection->push({Out::text, R"({"op":9,"d":false})"});
            continue;
          }
        }
        // The time is noted only for an identify that passed, so a refused attempt does not
        // prolong the wait.
        bucket_identified[bucket] = Clock::now();
        // The count is unsigned, so it stops at 0 instead of wrapping round.
        if (session_starts_remaining > 0) --session_starts_remaining;
        // A new session numbers its events from 1.
        const std::string id = "fake-session-" + std::to_string(connection->id);
        sessions[id] = Session{0, {}, shard};
        // Must be set before READY is built, since `event` numbers it in the current session;
        // READY thus gets sequence 1.
        current_session = id;
        shard_sessions[shard] = id;
        latest_shard_count = shard_count;
        connection->session = id;
        connection->shard = static_cast<int>(shard);
        std::string resume_url;
        // The field is left out altogether when no resume address is configured. Serializing the
        // address adds its quotes and escapes.
        if (!options.resume_gateway_url.empty())
          resume_url = R"("resume_gateway_url":)" + json::serialize(json::string(options.resume_gateway_url)) + ",";
        std::string ready = R"({"v":)" + std::string(v8 ? "8" : "10") + R"(,"session_id":")" + id + R"(",)" +
                            resume_url +
                            R"("user":{"id":"1","username":"corvane","discriminator":"0001","bot":true},)"
                            R"("guilds":[],"application":{"id":"1","flags":)" + std::to_string(options.application_flags) + R"(},"shard":[)" +
                            std::to_string(shard) + "," + std::to_string(shard_count) + "]}";
        connection->push({Out::text, event("READY", ready)});
        close_if_asked(*connection);
      } else if (op == 6 && options.auto_ready) {
        // A resume that could not be read and one for an unknown session end alike, with op 9. A
        // session closed with 1000 or 1001 has been erased and is unknown too.
        auto known = resume ? sessions.find(resume->first) : sessions.end();
        if (known == sessions.end()) {
          connection->push({Out::text, R"({"op":9,"d":false})"});
          continue;
        }
        // Like Discord: every dispatch after the given sequence, then RESUMED.
        current_session = known->first;
        connection->session = known->first;
        connection->shard = static_cast<int>(known->second.shard);
        shard_sessions[known->second.shard] = known->first;
        for (const auto& [sequence, text] : known->second.dispatches)
          if (sequence > resume->second) connection->push({Out::text, text});
        // If the session holds dispatches 2, 3 and 4 and the client resumes from 3, only 4 is sent
        // again, and RESUMED takes the next number, 5.
        connection->push({Out::text, event("RESUMED", "{}")});
        close_if_asked(*connection);
      } else if (op == 1 && !withhold) {
        connection->push({Out::text, R"({"op":11})"});
      }
    }
    // Wakes the writer so that it sees `done` and leaves; otherwise it would sleep on and keep the
    // connection alive.
    connection->done = true;
    connection->wake.cancel();
    // A newer connection may have taken this place already and must keep it.
    if (current == connection) current.reset();
    open_connections.erase(connection);
    std::lock_guard lock{mutex};
    write_record(json::object{{"kind", "gateway-closed"}, {"connection", connection->id}});
    bump();
  }

  // Sends the outbox one item at a time, as a websocket stream allows only one write in flight. It
  // shares ownership of the connection, which may otherwise go when the reader returns.
  asio::awaitable<void> writer(std::shared_ptr<Gateway> connection) {
    while (!connection->done) {
      // Nothing else runs on this thread between this test and the start of the wait, so a push
      // cannot slip in between and go unnoticed.
      if (connection->outbox.empty()) {
        connection->wake.expires_at(asio::steady_timer::time_point::max());
        co_await connection->wake.async_wait(tuple);
        continue;
      }
      Out out = std::move(connection->outbox.front());
      connection->outbox.pop_front();
      error_code ec;
      switch (out.kind) {
        case Out::text:
        case Out::binary:
        case Out::raw_binary: {
          // With transport compression each piece continues one stream, so the messages must pass
          // through the compressor in sending order. `raw_binary` goes out untouched and does not
          // advance that stream.
          if (connection->stream && out.kind != Out::raw_binary) out = {Out::binary, connection->stream->next(out.data)};
          connection->ws.text(out.kind == Out::text);
          auto [written, n] = co_await connection->ws.async_write(asio::buffer(out.data), tuple);
          ec = written;
          break;
        }
        case Out::close: {
          auto [closed] = co_await connection->ws.async_close(websocket::close_reason(out.code), tuple);
          ec = closed;
          break;
        }
        case Out::drop:
          // Closes the socket beneath TLS and the websocket; the reader's pending read then fails
          // and ends the connection.
          beast::get_lowest_layer(connection->ws).close();
          ec = asio::error::connection_aborted;
          break;
      }
      if (ec) break;
    }
  }

  // Called after each READY or RESUMED. With `close_times` at 2 the next two established
  // connections are closed and the third stays; as the close is queued behind that event, the
  // client receives the event first.
  void close_if_asked(Gateway& connection) {
    if (close_times <= 0) return;
    --close_times;
    connection.push({Out::close, {}, close_code});
  }

  // The next dispatch of the current session; those that `replayable` are kept for a resume.
  std::string event(std::string_view type, std::string_view data, bool replayable = false) {
    return event_in(current_session, type, data, replayable);
  }

  // Takes the next number of the session and builds the frame around `data`, which is inserted as
  // it stands and so has to be valid JSON. READY in a new session begins
  // {"op":0,"t":"READY","s":1. Naming an unknown session creates it.
  std::string event_in(const std::string& id, std::string_view type, std::string_view data, bool replayable) {
    Session& session = sessions[id];
    const long long sequence = ++session.sequence;
    std::string text = R"({"op":0,"t":")" + std::string(type) + R"(","s":)" + std::to_string(sequence) +
                       R"(,"d":)" + std::string(data) + "}";
    if (replayable) session.dispatches.emplace_back(sequence, text);
    return text;
  }

  template <class F>
  void on_io(F f) {
    // Returns before `f` has run. One thread serves the context, so calls made one after another
    // by a test also run in that order, and none runs in the middle of a coroutine's step.
    asio::post(*io, std::move(f));
  }

  FakeDiscordOptions options;
  std::unique_ptr<asio::io_context> io;
  asio::ssl::context tls;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::thread thread;
  std::uint16_t port = 0;
  std::string gateway_url;

  // The newest open connection of `shard`, if any.
  std::shared_ptr<Gateway> connection_of(unsigned shard) const {
    std::shared_ptr<Gateway> newest;
    for (const auto& connection : open_connections)
      if (connection->shard == static_cast<int>(shard) && (!newest || connection->id > newest->id)) newest = connection;
    return newest;
  }

  // A dispatch in `shard`'s newest session, on each of its open connections; dropped while no
  // shard of that number has identified.
  void dispatch_on_shard(unsigned shard, const std::string& type, const std::string& data) {
    const auto session = shard_sessions.find(shard);
    if (session == shard_sessions.end()) return;
    if (type == "MESSAGE_CREATE") remember_created(data);
    // Built and stored even with no connection open, so a later resume brings it.
    std::string text = event_in(session->second, type, data, true);
    for (const auto& connection : open_connections)
      if (connection->session == session->second) connection->push({Out::text, text});
  }

  // On the fake's own thread only.
  std::shared_ptr<Gateway> current;
  std::set<std::shared_ptr<Gateway>> open_connections;
  std::map<unsigned, std::string> shard_sessions;  // each shard's newest session
  // Starts at 1 so that the guild-to-shard division works before an identify.
  unsigned latest_shard_count = 1;                 // as the newest identify named it
  std::map<unsigned, Clock::time_point> bucket_identified;
  unsigned session_starts_remaining = 0;
  // Keyed by method, a space and the target.
  std::map<std::string, std::deque<RestAnswer>> scripted;
  std::map<std::string, Session> sessions;  // by id; "" before the first identify
  std::string current_session;
  long long next_message_id = 1000;
  std::map<std::string, json::object> created;  // dispatched MESSAGE_CREATE data by message id

  // The channel of each dispatched interaction, by its token.
  void remember_interaction(const std::string& data) {
    boost::system::error_code ec;
    json::value value = json::parse(data, ec);
    if (ec || !value.is_object()) return;
    const json::value* token = value.as_object().if_contains("token");
    const json::value* channel = value.as_object().if_contains("channel_id");
    // Data without a usable token and channel is ignored here; the dispatch itself still goes out.
    if (!token || !token->is_string() || !channel || !channel->is_string()) return;
    std::lock_guard lock{mutex};
    channel_of_token[std::string(token->as_string())] = std::string(channel->as_string());
  }

  void remember_created(const std::string& data) {
    boost::system::error_code ec;
    json::value value = json::parse(data, ec);
    if (ec || !value.is_object()) return;
    const json::value* id = value.as_object().if_contains("id");
    if (!id || !id->is_string()) return;
    std::lock_guard lock{mutex};
    created[std::string(id->as_string())] = value.as_object();
  }
  bool withhold = false;
  std::chrono::milliseconds interval{};
  std::uint16_t close_code = 0;
  int close_times = 0;

  // Shared with the test's thread.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  // Grows with each recorded change and is never reset.
  std::uint64_t version = 0;
  std::vector<DiscordRequest> requests;
  std::vector<GatewayFrame> frames;
  std::vector<CreatedMessage> created_messages;
  std::map<std::string, std::string> message_of_nonce;  // the answer to a post with that nonce
  std::map<std::string, std::string> channel_of_token;  // of the interactions dispatched
  std::set<std::string> acknowledged;                   // interactions whose callback came
  std::string commands = "[]";                          // the application's global commands
  std::vector<std::string> targets;
  std::vector<std::uint16_t> close_codes;
  int connection_count = 0;
  std::ofstream record;
};

// Options for standing in at Discord's own host names: the gateway address names no port, so
// clients use 443, the port listened on here. The remaining options keep their defaults.
FakeDiscordOptions on_discords_hosts(std::string address, std::string cert_file, std::string key_file) {
  FakeDiscordOptions options;
  options.address = std::move(address);
  options.port = 443;
  options.cert_file = std::move(cert_file);
  options.key_file = std::move(key_file);
  options.gateway_url = "wss://gateway.discord.gg";
  return options;
}

FakeDiscord::FakeDiscord(FakeDiscordOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}
FakeDiscord::~FakeDiscord() = default;

// Read without the lock: the port and the gateway address are set before the thread starts and do
// not change afterwards.
std::uint16_t FakeDiscord::port() const { return impl_->port; }
std::string FakeDiscord::gateway_url() const { return impl_->gateway_url; }

// Blocks until the io thread has stored the answer, so it must not be called on that thread, where
// it would wait for itself. The wait is also what lets the handler refer to the locals here.
void FakeDiscord::answer(std::string method, std::string target, RestAnswer answer) {
  std::mutex done_mutex;
  std::condition_variable done;
  bool queued = false;
  // Queued before returning, so the next request already sees it.
  impl_->on_io([&, key = method + ' ' + target, answer = std::move(answer)]() mutable {
    impl_->scripted[key].push_back(std::move(answer));
    // Notifying under the lock matters: the waiting caller cannot return, and destroy the
    // condition variable, before the notification is finished.
    std::lock_guard lock{done_mutex};
    queued = true;
    done.notify_all();
  });
  std::unique_lock lock{done_mutex};
  done.wait(lock, [&] { return queued; });
}

// Returns a copy made under the lock, as the other readers do, so a test can go through it while
// requests keep coming.
std::vector<DiscordRequest> FakeDiscord::requests() const {
  std::lock_guard lock{impl_->mutex};
  return impl_->requests;
}

std::vector<CreatedMessage> FakeDiscord::messages() const {
  std::lock_guard lock{impl_->mutex};
  return impl_->created_messages;
}

std::vector<DiscordRequest> FakeDiscord::requests(std::string_view method, std::string_view target) const {
  std::vector<DiscordRequest> out;
  std::lock_guard lock{impl_->mutex};
  for (const auto& request : impl_->requests)
    if (request.method == method && request.target == target) out.push_back(request);
  return out;
}

// Sends the payload as it is to the newest connection, with no sequence number and nothing kept
// for a resume; without a connection it is lost. `compressed` deflates this one message by itself.
void FakeDiscord::send(std::string payload, bool compressed) {
  impl_->on_io([impl = impl_.get(), payload = std::move(payload), compressed] {
    if (!impl->current) return;
    if (compressed)
      impl->current->push({Out::binary, deflate_payload(payload)});
    else
      impl->current->push({Out::text, payload});
  });
}

void FakeDiscord::send_raw_binary(std::string bytes) {
  impl_->on_io([impl = impl_.get(), bytes = std::move(bytes)] {
    if (impl->current) impl->current->push({Out::raw_binary, bytes});
  });
}

// Numbers and stores the event in the current session, then sends it if the newest connection
// belongs to that session. A client that has connected but not yet resumed is passed over here and
// gets the event in its replay.
void FakeDiscord::dispatch(std::string type, std::string data_json, bool compressed) {
  impl_->on_io([impl = impl_.get(), type = std::move(type), data = std::move(data_json), compressed] {
    if (type == "MESSAGE_CREATE") impl->remember_created(data);
    if (type == "INTERACTION_CREATE") impl->remember_interaction(data);
    std::string text = impl->event(type, data, true);
    // With no connection on the session, the dispatch waits in it for a resume.
    if (!impl->current || impl->current->session != impl->current_session) return;
    if (compressed)
      impl->current->push({Out::binary, deflate_payload(text)});
    else
      impl->current->push({Out::text, std::move(text)});
  });
}

void FakeDiscord::dispatch_to_guild(std::optional<std::uint64_t> guild, std::string type, std::string data_json) {
  impl_->on_io([impl = impl_.get(), guild, type = std::move(type), data = std::move(data_json)] {
    // Guild 12582912 is 3 shifted left by 22 bits, so with two shards it goes to shard 3 % 2 = 1.
    // Without a guild the event goes to shard 0. The count is read on the io thread, which owns
    // it.
    impl->dispatch_on_shard(guild ? static_cast<unsigned>((*guild >> 22) % impl->latest_shard_count) : 0, type, data);
  });
}

void FakeDiscord::dispatch_to_shard(unsigned shard, std::string type, std::string data_json) {
  impl_->on_io([impl = impl_.get(), shard, type = std::move(type), data = std::move(data_json)] {
    impl->dispatch_on_shard(shard, type, data);
  });
}

// The close takes its place behind what is already queued for the shard's newest connection; with
// none open, nothing happens.
void FakeDiscord::close_shard(unsigned shard, std::uint16_t code) {
  impl_->on_io([impl = impl_.get(), shard, code] {
    if (auto connection = impl->connection_of(shard)) connection->push({Out::close, {}, code});
  });
}

void FakeDiscord::drop_shard(unsigned shard) {
  impl_->on_io([impl = impl_.get(), shard] {
    if (auto connection = impl->connection_of(shard)) connection->push({Out::drop});
  });
}

void FakeDiscord::close(std::uint16_t code) {
  impl_->on_io([impl = impl_.get(), code] {
    if (impl->current) impl->current->push({Out::close, {}, code});
  });
}

void FakeDiscord::drop() {
  impl_->on_io([impl = impl_.get()] {
    if (impl->current) impl->current->push({Out::drop});
  });
}

// Heartbeats are still recorded while their answers are withheld.
void FakeDiscord::withhold_acks(bool withhold) {
  impl_->on_io([impl = impl_.get(), withhold] { impl->withhold = withhold; });
}

// The interval is told only in the hello, so a change reaches connections opened later, not those
// already open.
void FakeDiscord::heartbeat_interval(std::chrono::milliseconds interval) {
  impl_->on_io([impl = impl_.get(), interval] { impl->interval = interval; });
}

// A new call replaces what is left of an earlier one.
void FakeDiscord::close_after_established(std::uint16_t code, int times) {
  impl_->on_io([impl = impl_.get(), code, times] {
    impl->close_code = code;
    impl->close_times = times;
  });
}

std::string FakeDiscord::commands() const {
  std::lock_guard lock{impl_->mutex};
  return impl_->commands;
}

std::vector<std::uint16_t> FakeDiscord::close_codes() const {
  std::lock_guard lock{impl_->mutex};
  return impl_->close_codes;
}

std::vector<std::string> FakeDiscord::gateway_targets() const {
  std::lock_guard lock{impl_->mutex};
  return impl_->targets;
}

std::vector<GatewayFrame> FakeDiscord::received() const {
  std::lock_guard lock{impl_->mutex};
  return impl_->frames;
}

int FakeDiscord::connections() const {
  std::lock_guard lock{impl_->mutex};
  return impl_->connection_count;
}

// Evaluates `ready` with the mutex released, because it will usually call accessors that lock it.
// The version is read before unlocking, so a change during the test makes the wait return at once
// and the condition is tried again. At the deadline it is tried one last time.
bool FakeDiscord::wait_until(const std::function<bool()>& ready, std::chrono::milliseconds bound) const {
  auto deadline = Clock::now() + bound;
  std::unique_lock lock{impl_->mutex};
  while (true) {
    auto seen = impl_->version;
    lock.unlock();
    if (ready()) return true;
    lock.lock();
    if (!impl_->changed.wait_until(lock, deadline, [&] { return impl_->version != seen; })) {
      lock.unlock();
      return ready();
    }
  }
}

}  // namespace corvane::test
