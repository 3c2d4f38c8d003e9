#include "fetch/fetch_client.h"

#include "fetch/credential.h"
#include "fetch/fetch_transport_state.h"
#include "net/authority.h"
#include "net/body_buffers.h"
#include "net/connection.h"
#include "net/idle_pool.h"
#include "net/resolve.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <mutex>

#include "fetch/http_request.h"
#include "fetch/proxy.h"
#include "fetch/text_decode.h"
#include "fetch/body_bound.h"
#include "runtime/runtime.h"
#include "runtime/spread.h"

namespace corvane::fetch {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

constexpr std::uint32_t max_head_bytes = 256 * 1024;
constexpr std::size_t max_tunnel_answer = 16 * 1024;
// Redirect answers with a body this small are read so that their connection can be reused.
constexpr std::uint64_t max_drained_redirect_body = 64 * 1024;
// Room for a whole TLS record's plaintext: each read of a body takes at most what the read buffer
// has room for, and a buffer left at the size of the head takes a body in pieces of 512 bytes,
// each a full trip through the stream's layers.
constexpr std::size_t body_read_room = 16 * 1024;
// A request visits at most this many URLs: the tenth redirect answer ends it.
constexpr std::size_t max_urls = 10;
constexpr auto as_result = asio::as_tuple(asio::use_awaitable);

std::string describe(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

// Ends a body read that passes its time bounds, from a timer of its own: it shuts the socket
// down, so the pending read returns. Safe on a multi-threaded executor: the reader and the
// timer's handler share only the time of the last progress (an atomic, stored once a piece) and
// what the mutex guards, and the socket is touched through the shutdown system call alone,
// never after stop().
class BodyWatch : public std::enable_shared_from_this<BodyWatch> {
 public:
  enum class Bound { none, idle, total };

  BodyWatch(const asio::any_io_executor& ex, int fd, Clock::time_point total,
            std::chrono::milliseconds idle)
      : timer_(ex), fd_(fd), total_(total), idle_(idle), last_progress_(Clock::now().time_since_epoch().count()) {}

  void start() {
    std::lock_guard lock(mutex_);
    schedule();
  }
  void progress() { last_progress_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
  // Ends the watch; says which bound had passed, if any.
  Bound stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    timer_.cancel();
    return passed_;
  }

 private:
  Clock::time_point last_progress() const {
    return Clock::time_point(Clock::duration(last_progress_.load(std::memory_order_relaxed)));
  }
  void schedule() {
    timer_.expires_at(std::min(last_progress() + idle_, total_));
    timer_.async_wait([self = shared_from_this()](error_code ec) { self->expired(ec); });
  }
  void expired(error_code ec) {
    std::lock_guard lock(mutex_);
    if (ec || stopped_) return;
    const auto now = Clock::now();
    if (now >= total_)
      passed_ = Bound::total;
    else if (now >= last_progress() + idle_)
      passed_ = Bound::idle;
    else
      return schedule();
    ::shutdown(fd_, SHUT_RDWR);
  }

  std::mutex mutex_;
  asio::steady_timer timer_;
  const int fd_;
  const Clock::time_point total_;
  const std::chrono::milliseconds idle_;
  std::atomic<Clock::rep> last_progress_;
  bool stopped_ = false;
  Bound passed_ = Bound::none;
};

// Reads a body of `length` bytes past the HTTP parser, straight into `into` (a buffer of the
// process's pool: an image's goes back to it after its post): first the bytes that came with the
// head (in the HTTP buffer), then the stream's, each read into the string's tail.
// No read asks for more than the body's rest, so whatever follows it stays where it arrived (the
// HTTP buffer, the TLS stream, the socket) for the reuse check to see.
asio::awaitable<error_code> read_known_length(net::Connection& connection, std::string& into, std::size_t length,
                                              BodyWatch& watch) {
  into = net::body_buffers().take(length);
  auto& held = connection.buffer();
  std::size_t got = asio::buffer_copy(asio::buffer(into), held.data());
  held.consume(got);
  while (got < length) {
    auto [ec, n] = co_await connection.with_stream(
        [&](auto& s) { return s.async_read_some(asio::buffer(into.data() + got, length - got), as_result); });
    got += n;
    // The end of the stream before the length, with close_notify or without it, is a body cut
    // short (over TLS a bare close already comes as stream_truncated).
    if (ec == asio::error::eof) co_return http::error::partial_message;
    if (ec) co_return ec;
    watch.progress();
  }
  co_return error_code{};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// FetchError, HeaderMap

std::string_view to_string(FetchError::Kind kind) {
  switch (kind) {
    case FetchError::Kind::SetupFailed: return "SetupFailed";
    case FetchError::Kind::BadUrl: return "BadUrl";
    case FetchError::Kind::TransportFailed: return "TransportFailed";
    case FetchError::Kind::RedirectLimit: return "RedirectLimit";
    case FetchError::Kind::BodyFailed: return "BodyFailed";
  }
  return "FetchError";
}

std::string FetchError::to_string() const {
  if (url.empty()) return fmt::format("{}: {}", fetch::to_string(kind), cause);
  return fmt::format("{} {}: {}", fetch::to_string(kind), url, cause);
}

boost::system::result<void, std::string> HeaderMap::insert(std::string name, std::string value) {
  if (!is_header_name(name)) return std::string("invalid header name");
  if (!is_header_value(value)) return std::string("invalid header value");
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (auto& entry : entries_)
    if (entry.first == name) {
      entry.second = std::move(value);
      return {};
    }
  entries_.emplace_back(std::move(name), std::move(value));
  return {};
}

// ---------------------------------------------------------------------------------------------
// FetchResponse

namespace {

// A chunked body, or one that ends with the connection, read through the parser into the string
// that is handed back, checked against its bound before each piece is appended (see
// body_bound.h). The bound is set once the caller says what the body is for; until then no piece
// arrives, as only the head has been read. A body of known length bypasses it (read_known_length).
struct BoundedBody {
  struct value_type {
    std::string data;
    std::size_t max = 0;
  };

  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

    void init(const boost::optional<std::uint64_t>&, error_code& ec) { ec = {}; }

    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
      const std::size_t extra = asio::buffer_size(buffers);
      if (!body_fits(body_.data.size(), extra, body_.max)) {
        ec = http::error::body_limit;
        return 0;
      }
      for (const auto b : beast::buffers_range_ref(buffers))
        body_.data.append(static_cast<const char*>(b.data()), b.size());
      ec = {};
      return extra;
    }

    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

}  // namespace

struct FetchResponse::State {
  // Its host's request slot, held until the connection is back in the pool or closed.
  std::optional<net::RequestSlots::Held> slot;
  PoolKey key;
  std::unique_ptr<net::Connection> connection;
  http::response_parser<BoundedBody> parser;  // the head is in, the body to come
  std::string url;
  bool credential_sent = false;
};

FetchResponse::FetchResponse(std::unique_ptr<State> state) : state_(std::move(state)) {}
FetchResponse::FetchResponse(FetchResponse&&) noexcept = default;
FetchResponse& FetchResponse::operator=(FetchResponse&&) noexcept = default;
FetchResponse::~FetchResponse() = default;

unsigned FetchResponse::status() const { return state_->parser.get().result_int(); }
const std::string& FetchResponse::url() const { return state_->url; }
bool FetchResponse::credential_sent() const { return state_->credential_sent; }

std::optional<std::string_view> FetchResponse::header(std::string_view name) const {
  const auto& fields = state_->parser.get();
  const auto it = fields.find(name);
  if (it == fields.end()) return std::nullopt;
  return std::string_view(it->value().data(), it->value().size());
}

// ---------------------------------------------------------------------------------------------
// FetchClient

// The client of one request message's handling: its headers and its redirects. Its connections
// are the transport's, shared by every client of the process: only the connections are, never a
// header or a byte of an answer (an answer that leaves bytes unread closes its connection).
struct FetchClient::State {
  State(std::shared_ptr<FetchTransport> t, HeaderList h, FetchBounds b, std::shared_ptr<Credential> c)
      : owner(std::move(t)),
        shared(owner->state()),
        headers(std::move(h)),
        bounds(b),
        credential(std::move(c)) {}

  std::shared_ptr<FetchTransport> owner;
  FetchTransport::State& shared;
  HeaderList headers;  // "accept", then the default map
  FetchBounds bounds;
  std::shared_ptr<Credential> credential;  // null: none
  // While a handling runs, the bodies its posts are done with wait for the next ones.
  net::BodyBuffers::User body_buffers{net::body_buffers()};

  template <class T>
  using Result = FetchResult<T>;

  asio::awaitable<Result<FetchResponse>> fetch(std::string url_text, HeaderList extra);

  void give_back(FetchResponse::State& response, bool body_complete);

  // What one attempt of an exchange brought: a failure to set up a new connection, or the
  // outcome of sending the request head and reading the response head.
  struct Attempt {
    std::optional<FetchError> setup_failed;
    error_code error;
    bool answer_started = false;
    std::unique_ptr<FetchResponse::State> response;
  };

  // Every step on a connection runs on the connection's own strand, wherever the client's
  // coroutine runs: a stream's deadline handlers then never run beside its completions on
  // another thread, whichever client uses the connection.
  asio::awaitable<std::optional<FetchError>> connect(net::Connection& connection, const Url& url, const Route& route);
  asio::awaitable<Attempt> attempt(net::Connection& connection, bool fresh, const Url& url, const Route& route,
                                   const std::string& head);
  asio::awaitable<Result<std::unique_ptr<FetchResponse::State>>> exchange(
      const Url& url, const HeaderList& headers, bool with_credential);
  asio::awaitable<Result<std::string>> read_body(FetchResponse::State& response,
                                                 std::size_t max_body);
};

namespace {

FetchError transport(std::string url, std::string cause) {
  return {FetchError::Kind::TransportFailed, std::move(url), std::move(cause)};
}

}  // namespace

// Back to the pool when the reuse rule allows it; closed otherwise.
void FetchClient::State::give_back(FetchResponse::State& response, bool body_complete) {
  auto& connection = response.connection;
  const net::AnswerEnd end{body_complete, response.parser.keep_alive(), connection->unread_bytes()};
  if (net::reusable(end)) {
    connection->tcp().expires_never();
    connection->release_room();  // it holds nothing now; an idle connection keeps no room
    shared.idle.put(std::move(response.key), std::move(connection), Clock::now());
  }
  connection.reset();
  // After the put: the next request waiting for the slot finds the connection.
  response.slot.reset();
}

asio::awaitable<std::optional<FetchError>> FetchClient::State::connect(net::Connection& connection, const Url& url,
                                                                        const Route& route) {
  const std::string href = url.href();
  const auto deadline = Clock::now() + bounds.connect;
  const Url& peer = route.proxy ? route.proxy->url : url;
  const std::string peer_host(net::bare_host(*peer.host));
  const std::uint16_t peer_port = peer.port_or_default();
  const std::string peer_name = route.proxy ? "proxy " + peer.host_port() : url.host_port();
  auto timed_out = [&](std::string_view step) {
    return transport(
        href, fmt::format("{} {}: timed out after {}", step, peer_name, describe(bounds.connect)));
  };
  auto denied = [&](const asio::ip::address& address) {
    return transport(href, fmt::format("connecting to {}: {} is a denied address", url.host_port(), address.to_string()));
  };

  if (route.proxy) {
    // The proxy resolves the name for itself: only an address written in the URL can be checked.
    error_code not_literal;
    const auto literal = asio::ip::make_address(std::string(net::bare_host(*url.host)), not_literal);
    if (!not_literal && shared.deny.denies(literal)) co_return denied(literal);
  }
  auto endpoints = co_await net::resolve(peer_host, peer_port, deadline);
  if (endpoints.error() == beast::error::timeout)
    co_return transport(href, fmt::format("resolving {}: timed out after {}", peer_host, describe(bounds.connect)));
  if (!endpoints) co_return transport(href, fmt::format("resolving {}: {}", peer_host, endpoints.error().message()));
  if (!route.proxy && !endpoints->empty()) {
    // The addresses the name stands for now, whatever it stood for when the URL was checked.
    const auto first = endpoints->front().address();
    std::erase_if(*endpoints, [&](const tcp::endpoint& e) { return shared.deny.denies(e.address()); });
    if (endpoints->empty()) co_return denied(first);
  }

  const error_code connect_ec = co_await connection.connect(*endpoints, deadline);
  if (connect_ec == beast::error::timeout) co_return timed_out("connecting to");
  if (connect_ec)
    co_return transport(href, fmt::format("connecting to {}: {}", peer_name, connect_ec.message()));

  if (route.tunnel) {
    const std::string request =
        connect_request(*url.host, url.port_or_default(), route.proxy->authorization);
    auto [write_ec, written] =
        co_await asio::async_write(connection.tcp(), asio::buffer(request), as_result);
    std::string answer;
    error_code read_ec = write_ec;
    if (!write_ec)
      std::tie(read_ec, std::ignore) = co_await asio::async_read_until(
          connection.tcp(), asio::dynamic_buffer(answer, max_tunnel_answer), "\r\n\r\n",
          as_result);
    if (read_ec == beast::error::timeout) co_return timed_out("tunnel through");
    if (read_ec && answer.empty())
      co_return transport(href, fmt::format("tunnel through {}: {}", peer_name, read_ec.message()));
    const TunnelAnswer verdict = classify_tunnel_answer(answer);
    if (verdict != TunnelAnswer::open)
      co_return transport(
          href, fmt::format("tunnel through {}: {}", peer_name, fetch::describe(verdict)));
  }

  if (url.scheme == "https") {
    auto failed = co_await connection.start_tls(*shared.tls, net::bare_host(*url.host), url.host_port(), deadline);
    if (failed && !failed->setup_error.empty())
      co_return transport(href, fmt::format("TLS setup for {}: {}", url.host_port(), failed->setup_error));
    if (failed && failed->error == beast::error::timeout) co_return timed_out("TLS handshake with");
    if (failed)
      co_return transport(href, fmt::format("TLS handshake with {}: {}", url.host_port(),
                                            net::handshake_failure(connection.tls().native_handle(), failed->error)));
  }
  co_return std::nullopt;
}

asio::awaitable<FetchClient::State::Attempt> FetchClient::State::attempt(net::Connection& connection, bool fresh,
                                                                        const Url& url, const Route& route,
                                                                        const std::string& head) {
  Attempt attempt;
  if (fresh) {
    attempt.setup_failed = co_await connect(connection, url, route);
    if (attempt.setup_failed) co_return attempt;
  }
  connection.tcp().expires_after(bounds.head);
  auto [write_ec, written] = co_await connection.with_stream(
      [&](auto& s) { return asio::async_write(s, asio::buffer(head), as_result); });
  error_code& ec = attempt.error;
  ec = write_ec;
  // Informational answers (100, 103, ...) come before the response; 101 would be final.
  for (unsigned status = 100; !ec && status / 100 == 1 && status != 101;) {
    auto& state = attempt.response;
    state = std::make_unique<FetchResponse::State>();
    state->parser.header_limit(max_head_bytes);
    // The size bound is the body reader's: a big content length fails the read, not the fetch.
    state->parser.body_limit(boost::none);
    std::tie(ec, std::ignore) = co_await connection.with_stream([&](auto& s) {
      return http::async_read_header(s, connection.buffer(), state->parser, as_result);
    });
    attempt.answer_started = attempt.answer_started || state->parser.got_some() || connection.buffer().size() > 0;
    status = state->parser.get().result_int();
  }
  co_return attempt;
}

asio::awaitable<FetchResult<std::unique_ptr<FetchResponse::State>>> FetchClient::State::exchange(
    const Url& url, const HeaderList& headers, bool with_credential) {
  const std::string href = url.href();
  const Route route = choose_route(url, shared.proxies, shared.no_proxy);

  std::string head;
  if (route.proxy && !route.tunnel) {
    // The proxy reads this request: a credential never goes this way.
    with_credential = false;
    HeaderList with_auth = headers;
    if (route.proxy->authorization)
      with_auth.emplace_back("proxy-authorization", *route.proxy->authorization);
    head = request_head(absolute_target(url), with_auth, url.host_port());
  } else if (with_credential) {
    HeaderList with_login = headers;
    with_login.emplace_back(credential->name(), credential->value());
    head = request_head(url.request_target(), with_login, url.host_port());
  } else {
    head = request_head(url.request_target(), headers, url.host_port());
  }

  // The host's slot first, then a connection: a request waits its turn without holding one.
  auto slot = co_await shared.slots(*url.host).acquire();
  if (!slot) co_return transport(href, "cancelled");
  for (bool retried = false;;) {
    PoolKey key{url.scheme, *url.host, url.port_or_default(), route.proxy, route.tunnel};
    // A second attempt never takes a pooled connection.
    const auto here = co_await asio::this_coro::executor;
    auto connection =
        retried ? nullptr : shared.idle.take(key, Clock::now(), [](net::Connection& c) { return c.quiet(); });
    // Its steps then run on this thread (a connection that cannot move is closed: a fresh one).
    if (connection && !connection->move_to(here)) connection.reset();
    const bool reused = connection != nullptr;
    if (!connection) connection = std::make_unique<net::Connection>(own_strand(here));

    auto steps = attempt(*connection, !reused, url, route, head);  // named: g++ 12 and temporaries
    Attempt cancelled{.setup_failed = transport(href, "cancelled")};
    Attempt done = co_await on_strand(connection->strand(), std::move(steps), std::move(cancelled));
    if (done.setup_failed) co_return std::move(*done.setup_failed);
    const error_code ec = done.error;
    auto& state = done.response;
    if (ec && net::retry_on_fresh_connection({reused, done.answer_started, retried, ec})) {
      retried = true;
      continue;
    }
    if (ec == beast::error::timeout)
      co_return transport(href, fmt::format("no response head from {} within {}", url.host_port(),
                                            describe(bounds.head)));
    if (ec)
      co_return transport(href, fmt::format("exchange with {}: {}", url.host_port(), ec.message()));
    state->slot.emplace(std::move(*slot));
    state->key = std::move(key);
    state->connection = std::move(connection);
    state->url = href;
    state->credential_sent = with_credential;
    co_return std::move(state);
  }
}

asio::awaitable<FetchResult<std::string>> FetchClient::State::read_body(
    FetchResponse::State& response, std::size_t max_body) {
  auto& parser = response.parser;
  auto& connection = *response.connection;
  const auto deadline = Clock::now() + bounds.body_total;
  auto failed = [&](std::string cause) {
    response.connection.reset();
    response.slot.reset();
    return FetchError{FetchError::Kind::BodyFailed, response.url, std::move(cause)};
  };
  const auto declared = parser.content_length();
  const std::optional<std::uint64_t> length = declared ? std::optional(*declared) : std::nullopt;
  if (auto refusal = refuse_declared_length(length, max_body)) {
    auto error = failed(std::move(*refusal));
    error.over_bound = true;
    co_return error;
  }
  auto& body = parser.get().body();
  body.max = max_body;
  // A body of known length is read past the parser; chunked bodies and bodies that end with the
  // connection go through it.
  const bool known_length = length && !parser.is_done() && !parser.chunked();
  if (!parser.is_done() && !known_length) {
    body.data.reserve(body_capacity(length, max_body));
    connection.buffer().reserve(body_read_room);
  }

  // The time bounds are kept by a watch beside the reads rather than by a deadline on each read:
  // a body arrives in many pieces (a TLS record each), and a timer per piece costs more than
  // decrypting it.
  const auto watch = std::make_shared<BodyWatch>(co_await asio::this_coro::executor,
                                                 connection.tcp().socket().native_handle(),
                                                 deadline, bounds.body_idle);
  connection.tcp().expires_never();
  watch->start();
  error_code ec;
  if (known_length) {
    ec = co_await read_known_length(connection, body.data, *length, *watch);
  } else {
    while (!parser.is_done()) {
      std::tie(ec, std::ignore) = co_await connection.with_stream(
          [&](auto& s) { return http::async_read_some(s, connection.buffer(), parser, as_result); });
      // A body without a length ends at the connection's end: a TCP close for plain HTTP, and
      // close_notify for TLS (reported as eof, which the parser takes as the body's end). A TLS
      // connection closed without close_notify (stream_truncated) may have been cut short by
      // anyone on the path: that body fails, as any body read that fails.
      if (ec) break;
      watch->progress();
    }
  }
  // A passed bound shut the socket down, which may also look like the end of the body.
  switch (watch->stop()) {
    case BodyWatch::Bound::total:
      co_return failed(fmt::format("body not complete within {}", describe(bounds.body_total)));
    case BodyWatch::Bound::idle:
      co_return failed(fmt::format("no body data for {}", describe(bounds.body_idle)));
    case BodyWatch::Bound::none: break;
  }
  if (ec == http::error::body_limit) {
    auto error = failed(fmt::format("body larger than {} bytes", max_body));
    error.over_bound = true;
    co_return error;
  }
  if (ec) co_return failed(fmt::format("reading the body: {}", ec.message()));
  std::string data = std::move(body.data);
  give_back(response, known_length || parser.is_done());
  co_return data;
}

FetchClient::FetchClient(std::unique_ptr<State> state) : state_(std::move(state)) {}
FetchClient::FetchClient(FetchClient&&) noexcept = default;
FetchClient& FetchClient::operator=(FetchClient&&) noexcept = default;
FetchClient::~FetchClient() = default;

FetchResult<FetchClient> FetchClient::create(std::shared_ptr<FetchTransport> transport,
                                             const HeaderMap& defaults, FetchBounds bounds,
                                             std::shared_ptr<Credential> credential) {
  HeaderList headers{{"accept", "*/*"}};
  // (Named members, not a structured binding: clang before 16 cannot capture a binding.)
  for (const auto& header : defaults.entries()) {
    auto it = std::find_if(headers.begin(), headers.end(),
                           [&](const auto& h) { return h.first == header.first; });
    if (it != headers.end())
      it->second = header.second;
    else
      headers.emplace_back(header);
  }
  if (!transport) return FetchError{FetchError::Kind::SetupFailed, {}, "no transport"};
  warn_once_if_http_proxy_ignored(transport->state().proxies);
  return FetchClient(
      std::make_unique<State>(std::move(transport), std::move(headers), bounds, std::move(credential)));
}

bool FetchClient::withdraw_credential() { return state_->credential && state_->credential->withdraw(); }

asio::awaitable<FetchResult<FetchResponse>> FetchClient::fetch(std::string_view url_text) {
  co_return co_await state_->fetch(std::string(url_text), HeaderList{});
}

asio::awaitable<FetchResult<FetchResponse>> FetchClient::fetch(std::string_view url_text,
                                                               const HeaderMap& extra) {
  co_return co_await state_->fetch(std::string(url_text), extra.entries());
}

// Bodies are read off the connection's strand: that is the hot path, and a body read has no
// timer of its stream's that could race it (see BodyWatch).
asio::awaitable<FetchResult<std::string>> FetchClient::read_bytes(FetchResponse response) {
  co_return co_await state_->read_body(response.state(), state_->bounds.max_body);
}

asio::awaitable<FetchResult<std::string>> FetchClient::read_bytes(FetchResponse response, std::size_t bound) {
  co_return co_await state_->read_body(response.state(), std::min(bound, state_->bounds.max_body));
}

asio::awaitable<FetchResult<std::string>> FetchClient::read_text(FetchResponse response) {
  auto body = co_await state_->read_body(response.state(), state_->bounds.max_text_body);
  if (!body) co_return body.error();
  co_return decode_owned_text(response.header("content-type"), std::move(*body));
}

asio::awaitable<FetchResult<FetchResponse>> FetchClient::State::fetch(std::string url_text,
                                                                      HeaderList extra) {
  auto url = parse_url(url_text);
  if (!url) co_return FetchError{FetchError::Kind::BadUrl, std::move(url_text), "invalid URL"};
  HeaderList headers = this->headers;
  for (auto& header : extra) {
    auto it = std::find_if(headers.begin(), headers.end(),
                           [&](const auto& h) { return h.first == header.first; });
    if (it != headers.end())
      it->second = std::move(header.second);
    else
      headers.push_back(std::move(header));
  }
  // The credential goes while every URL of the request so far is one it goes to: once a redirect
  // has led to another host, or to plain http, it stays off, even on the way back.
  bool with_credential = credential != nullptr;
  for (std::size_t visited = 0;;) {
    if (url->scheme != "http" && url->scheme != "https")
      co_return FetchError{FetchError::Kind::BadUrl, url->href(), "URL scheme is not allowed"};
    if (!url->host || url->host->empty())
      co_return FetchError{FetchError::Kind::BadUrl, url->href(), "URL has no host"};

    with_credential = with_credential && credential->goes_to(*url);
    auto response = co_await exchange(*url, headers, with_credential);
    if (!response) co_return response.error();
    auto& parser = (*response)->parser;
    const auto location = parser.get().find(http::field::location);
    auto next = redirect_target(parser.get().result_int(),
                                location == parser.get().end()
                                    ? std::nullopt
                                    : std::optional<std::string_view>(location->value()),
                                *url);
    if (!next) co_return FetchResponse(std::move(*response));

    if (++visited == max_urls)
      co_return FetchError{FetchError::Kind::RedirectLimit, url->href(), "too many redirects"};
    // A small redirect body is read so that the connection can serve the next request.
    if (parser.content_length() && *parser.content_length() <= max_drained_redirect_body)
      (void)co_await read_body(**response, max_drained_redirect_body);
    if (auto referer = referer_after_redirect(*url, *next)) {
      auto it = std::find_if(headers.begin(), headers.end(),
                             [](const auto& h) { return h.first == "referer"; });
      if (it != headers.end())
        it->second = std::move(*referer);
      else
        headers.emplace_back("referer", std::move(*referer));
    }
    url = std::move(next);
  }
}

}  // namespace corvane::fetch
