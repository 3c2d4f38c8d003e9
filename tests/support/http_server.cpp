/*
 * Runs two loopback servers, each on one background thread that drives an io_context of
 * coroutines. An accept loop numbers every connection and spawns a session for it; the session
 * reads request heads through the shared Loop, which records them, and then either plays back the
 * handler's Reply or acts as a proxy. Test threads meanwhile read the records under a mutex and
 * the counters as atomics. The accept loop has to be spawned before the thread starts, and the
 * thread has to be joined before the state it uses is destroyed.
 */
#include "support/http_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>

namespace corvane::test {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
// Makes an awaited operation yield its error code in a tuple instead of throwing, so a peer that
// leaves ends a coroutine through an ordinary co_return.
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

RecordedRequest parse_head(std::size_t connection, std::string raw) {
  RecordedRequest r;
  r.connection = connection;
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, giving the method "GET" and the target "/a".
  // Without two spaces both stay empty, while raw is still kept.
  const auto sp1 = raw.find(' ');
  const auto sp2 = sp1 == std::string::npos ? sp1 : raw.find(' ', sp1 + 1);
  if (sp2 != std::string::npos) {
    r.method = raw.substr(0, sp1);
    r.target = raw.substr(sp1 + 1, sp2 - sp1 - 1);
  }
  r.raw = std::move(raw);
  return r;
}

std::string_view reason(unsigned status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 404: return "Not Found";
    case 407: return "Proxy Authentication Required";
    case 500: return "Internal Server Error";
    // A status without an entry still gets a complete line, such as "HTTP/1.1 418 Status".
    default: return "Status";
  }
}

// While corked, a socket sends only full segments: what is written meanwhile leaves together.
void cork(tcp::socket::lowest_layer_type& socket, bool on) {
  const int value = on ? 1 : 0;
  ::setsockopt(socket.native_handle(), IPPROTO_TCP, TCP_CORK, &value, sizeof value);
}

// The io_context, its thread and the listening socket shared by both servers.
struct Loop {
  asio::io_context context{1};
  // Listening begins here, on a port the system picks, so the port is known and clients can queue
  // before the thread runs.
  tcp::acceptor acceptor{context, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
  std::thread thread;
  // Guards requests, which the server thread appends to while test threads copy it.
  mutable std::mutex mutex;
  std::vector<RecordedRequest> requests;
  std::atomic<std::size_t> connections{0};

  // Call it after spawning the accept loop: run returns as soon as the context has no work, and
  // the thread would end at once.
  void start() {
    thread = std::thread([this] { context.run(); });
  }
  void stop() {
    // Sessions are not finished but left suspended where they are; the join then guarantees that
    // no coroutine is running when the members are destroyed.
    context.stop();
    if (thread.joinable()) thread.join();
  }
  void record(RecordedRequest r) {
    std::lock_guard lock(mutex);
    requests.push_back(std::move(r));
  }
  std::vector<RecordedRequest> recorded() const {
    std::lock_guard lock(mutex);
    return requests;
  }

  // The next request head on a connection, recorded; nothing once the peer is gone.
  template <class Stream>
  asio::awaitable<std::optional<RecordedRequest>> next_request(Stream& stream, std::string& buffer,
                                                               std::size_t connection) {
    // The read may take in more than one head, and n counts the bytes through the first blank
    // line. With "GET / HTTP/1.1\r\n\r\nGET /b" in the buffer n is 18, and "GET /b" stays there as
    // the start of the next head.
    auto [ec, n] = co_await asio::async_read_until(stream, asio::dynamic_buffer(buffer), "\r\n\r\n", as_result);
    if (ec) co_return std::nullopt;
    RecordedRequest request = parse_head(connection, buffer.substr(0, n));
    buffer.erase(0, n);
    // Recording comes before any answer is sent, so a test that has its answer also finds the
    // request in the list.
    record(request);
    co_return request;
  }
};

}  // namespace

std::string RecordedRequest::header(std::string_view name) const {
  std::string_view rest(raw);
  // The request line is skipped because it can hold a colon itself, as in "CONNECT a:443
  // HTTP/1.1".
  rest.remove_prefix(std::min(rest.size(), rest.find("\r\n") + 2));
  while (!rest.empty()) {
    const auto eol = rest.find("\r\n");
    const std::string_view line = rest.substr(0, eol);
    if (line.empty()) break;
    const auto colon = line.find(':');
    if (colon != std::string_view::npos && iequals(line.substr(0, colon), name)) {
      std::string_view value = line.substr(colon + 1);
      // Blanks before the value are dropped and any after it are kept: "Host:  a" yields "a".
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
      return std::string(value);
    }
    if (eol == std::string_view::npos) break;
    rest.remove_prefix(eol + 2);
  }
  return {};
}

std::string status_line(unsigned status,
                        const std::vector<std::pair<std::string, std::string>>& headers) {
  std::string out =
      "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason(status)) + "\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  return out;
}

Reply respond(unsigned status, std::string body,
              std::vector<std::pair<std::string, std::string>> headers) {
  // The length is taken before the body is moved below. respond(200, "ok") becomes one part,
  // "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok".
  headers.emplace_back("content-length", std::to_string(body.size()));
  return Reply{{status_line(status, headers) + "\r\n" + std::move(body)}};
}

// ---------------------------------------------------------------------------------------------

struct HttpServer::Impl : Loop {
  Handler handler;
  std::optional<asio::ssl::context> tls;
  std::atomic<std::size_t> handshakes{0};
  std::atomic<std::chrono::milliseconds> handshake_delay{std::chrono::milliseconds(0)};

  // Answers requests one after another on a plain or TLS stream. The buffer outlives each round,
  // so pipelined requests are kept; returning lets the session's socket close.
  template <class Stream>
  asio::awaitable<void> serve(Stream& stream, std::size_t connection) {
    std::string buffer;
    for (;;) {
      std::optional<RecordedRequest> next = co_await next_request(stream, buffer, connection);
      if (!next) co_return;
      const RecordedRequest& request = *next;
      // The handler runs on the server's one thread, so while it blocks every other connection
      // waits too.
      const Reply reply = handler(request);
      asio::steady_timer timer(context);
      // Writes one part and yields false once the client no longer takes data. It holds references
      // to reply and timer, so it must be awaited within this round of the loop.
      auto write = [&](std::size_t i) -> asio::awaitable<bool> {
        if (i > 0 && reply.gap.count() > 0) {
          timer.expires_after(reply.gap);
          co_await timer.async_wait(as_result);
        }
        auto [write_ec, written] =
            co_await asio::async_write(stream, asio::buffer(reply.parts[i]), as_result);
        co_return !write_ec;
      };
      if (reply.together) cork(stream.lowest_layer(), true);
      for (std::size_t i = 0; i < reply.parts.size(); ++i)
        if (!co_await write(i)) co_return;
      // Taking the cork out pushes the last, partly filled segment onto the wire.
      if (reply.together) cork(stream.lowest_layer(), false);
      switch (reply.then) {
        case Reply::Then::keep_open: break;
        case Reply::Then::close: co_return;
        case Reply::Then::close_notify:
          // A plain socket has no TLS shutdown, so this call must not even be compiled for it;
          // there the case amounts to close.
          if constexpr (!std::is_same_v<Stream, tcp::socket>) co_await stream.async_shutdown(as_result);
          co_return;
        case Reply::Then::go_silent: {
          // Incoming bytes are read and dropped, because the pending read is what reports that the
          // client has left. They are not recorded as requests.
          char sink[512];
          for (;;) {
            auto [read_ec, read] = co_await stream.async_read_some(asio::buffer(sink), as_result);
            if (read_ec) co_return;
          }
        }
        case Reply::Then::repeat_last:
          if (reply.parts.empty()) co_return;
          for (;;)
            if (!co_await write(reply.parts.size() - 1)) co_return;
      }
    }
  }

  // The socket is taken by value so that it lives in the coroutine's frame and closes when the
  // session ends, whichever way that happens.
  asio::awaitable<void> session(tcp::socket socket, std::size_t connection) {
    if (!tls) {
      co_await serve(socket, connection);
      co_return;
    }
    asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
    // The connection is already accepted and counted at this point, so a client sees a TCP connect
    // that succeeds and a handshake that stays unanswered for the delay.
    if (const auto delay = handshake_delay.load(); delay.count() > 0) {
      asio::steady_timer timer(context, delay);
      co_await timer.async_wait(as_result);
    }
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, as_result);
    if (ec) co_return;
    ++handshakes;
    co_await serve(stream, connection);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(as_result);
      if (ec) co_return;
      // As web servers answer: each write goes at once, not after the peer's ACK of the last.
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      // The old value is the index, so the first connection is 0 while the counter already reads
      // 1.
      const std::size_t index = connections++;
      asio::co_spawn(context, session(std::move(socket), index), asio::detached);
    }
  }
};

HttpServer::HttpServer(Handler handler, std::optional<TlsFiles> tls, const std::string& address,
                       std::uint16_t port)
    : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  if (address != "127.0.0.1" || port != 0) {
    const tcp::endpoint where{asio::ip::make_address(address), port};
    auto& acceptor = impl_->acceptor;
    acceptor.close();
    acceptor.open(where.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(where);
    acceptor.listen();
  }
  // The context is complete before the thread starts, since sessions read it without a lock. If a
  // file fails to load, the exception leaves no running thread behind.
  if (tls) {
    impl_->tls.emplace(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(tls->cert_file);
    impl_->tls->use_private_key_file(tls->key_file, asio::ssl::context::pem);
  }
  asio::co_spawn(impl_->context, impl_->accept_loop(), asio::detached);
  impl_->start();
}

HttpServer::~HttpServer() { impl_->stop(); }

std::uint16_t HttpServer::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string HttpServer::origin(std::string_view host) const {
  return (impl_->tls ? "https://" : "http://") + std::string(host) + ":" + std::to_string(port());
}

std::vector<RecordedRequest> HttpServer::requests() const { return impl_->recorded(); }
std::size_t HttpServer::connections() const { return impl_->connections; }
std::size_t HttpServer::handshakes() const { return impl_->handshakes; }
void HttpServer::delay_handshakes(std::chrono::milliseconds delay) { impl_->handshake_delay = delay; }

// ---------------------------------------------------------------------------------------------

struct ConnectProxy::Impl : Loop {
  std::string refusal;  // guarded by mutex

  // Copies one direction until the source ends or the target fails, then shuts down the target's
  // sending side. That passes the end of data on while the opposite direction can still deliver
  // its remaining bytes.
  static asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to) {
    char data[16 * 1024];
    for (;;) {
      auto [ec, n] = co_await from.async_read_some(asio::buffer(data), as_result);
      if (ec) break;
      auto [write_ec, written] = co_await asio::async_write(to, asio::buffer(data, n), as_result);
      if (write_ec) break;
    }
    error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
  }

  asio::awaitable<void> session(tcp::socket client, std::size_t connection) {
    std::string buffer;
    for (;;) {
      std::optional<RecordedRequest> next = co_await next_request(client, buffer, connection);
      if (!next) co_return;
      const RecordedRequest& request = *next;
      // After this answer the connection stays open, so a CONNECT may still follow on it.
      if (request.method != "CONNECT") {
        const std::string answer = respond(200, "proxied").parts.front();
        auto [write_ec, written] =
            co_await asio::async_write(client, asio::buffer(answer), as_result);
        if (write_ec) co_return;
        continue;
      }
      std::string refused;
      {
        // The text is copied so that the lock is released before the write suspends, and
        // set_refusal can change it meanwhile.
        std::lock_guard lock(mutex);
        refused = refusal;
      }
      if (!refused.empty()) {
        co_await asio::async_write(client, asio::buffer(refused), as_result);
        co_return;
      }
      // The last colon separates the port even in an IPv6 target: "[::1]:443" splits into "[::1]"
      // and "443", and the brackets are removed because the resolver expects "::1".
      const auto colon = request.target.rfind(':');
      std::string host = request.target.substr(0, colon);
      if (host.size() > 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
      tcp::resolver resolver(context);
      auto [resolve_ec, endpoints] =
          co_await resolver.async_resolve(host, request.target.substr(colon + 1), as_result);
      tcp::socket upstream(context);
      // A failed lookup counts as a failed connect, so both lead to the same 502 and the end of
      // the session.
      error_code connect_ec = resolve_ec;
      if (!connect_ec)
        std::tie(connect_ec, std::ignore) =
            co_await asio::async_connect(upstream, endpoints, as_result);
      const std::string answer = connect_ec ? "HTTP/1.1 502 Bad Gateway\r\n\r\n"
                                            : "HTTP/1.1 200 Connection established\r\n\r\n";
      auto [write_ec, written] =
          co_await asio::async_write(client, asio::buffer(answer), as_result);
      if (write_ec || connect_ec) co_return;
      // Bytes the client sent right behind its CONNECT head were read along with it. They must go
      // upstream before the pumps start, or the tunnel would lose its first data.
      if (!buffer.empty()) co_await asio::async_write(upstream, asio::buffer(buffer), as_result);
      using namespace asio::experimental::awaitable_operators;
      // Waits for both directions; one ending does not cut off the other, as a pump reports no
      // error.
      co_await (pump(client, upstream) && pump(upstream, client));
      co_return;
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(as_result);
      if (ec) co_return;
      // As web servers answer: each write goes at once, not after the peer's ACK of the last.
      boost::system::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      const std::size_t index = connections++;
      asio::co_spawn(context, session(std::move(socket), index), asio::detached);
    }
  }
};

ConnectProxy::ConnectProxy() : impl_(std::make_unique<Impl>()) {
  asio::co_spawn(impl_->context, impl_->accept_loop(), asio::detached);
  impl_->start();
}

ConnectProxy::~ConnectProxy() { impl_->stop(); }

std::uint16_t ConnectProxy::port() const { return impl_->acceptor.local_endpoint().port(); }

void ConnectProxy::set_refusal(std::string answer) {
  // Applies to CONNECT requests that are checked from now on; tunnels already open keep running.
  std::lock_guard lock(impl_->mutex);
  impl_->refusal = std::move(answer);
}

std::vector<RecordedRequest> ConnectProxy::requests() const { return impl_->recorded(); }
std::size_t ConnectProxy::connections() const { return impl_->connections; }

}  // namespace corvane::test
