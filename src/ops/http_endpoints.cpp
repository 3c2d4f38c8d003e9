#include "ops/http_endpoints.h"

#include "logging/task_report.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <list>

namespace corvane::ops {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Strand = asio::strand<asio::any_io_executor>;

namespace {

// One accepted connection. Lives in its serving coroutine's frame; listed in the state while it
// is open. Touched on the server's strand only.
struct Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  bool waiting = true;  // for a request head: idle or slow, so it may be closed to make room
  bool listed = true;   // in the state's list; a connection closed to make room is taken off
};

// After the last answer the client may still be sending (a large head, a body, a pipelined
// request): its bytes are read and dropped for a moment, so that closing does not reset the
// connection before it reads the answer.
constexpr std::size_t max_drained_bytes = 1u << 20;

}  // namespace

struct HttpEndpoints::State {
  State(const asio::any_io_executor& executor, EndpointRoutes routes, EndpointLimits limits)
      : strand(asio::make_strand(executor)), acceptor(strand), retry(strand), routes(std::move(routes)), limits(limits) {}

  // Closes the connection that has waited longest for a head when the server is full.
  void make_room() {
    if (connections.size() < limits.max_connections) return;
    for (auto it = connections.begin(); it != connections.end(); ++it) {
      Connection* c = *it;
      if (!c->waiting) continue;
      error_code ignored;
      c->stream.socket().close(ignored);
      c->listed = c->waiting = false;
      connections.erase(it);
      return;
    }
  }

  // A connection that starts waiting for a head goes to the back: the front has waited longest.
  void waiting(std::list<Connection*>::iterator at) {
    (*at)->waiting = true;
    connections.splice(connections.end(), connections, at);
  }

  void stop() {
    stopped = true;
    error_code ignored;
    acceptor.close(ignored);
    retry.cancel();
    for (Connection* c : connections) c->stream.socket().close(ignored);
  }

  Strand strand;
  tcp::acceptor acceptor;
  asio::steady_timer retry;  // the pause after a failed accept
  const EndpointRoutes routes;
  const EndpointLimits limits;
  tcp::endpoint local;
  std::list<Connection*> connections;  // open ones, longest waiting first
  bool stopped = false;
};

namespace {

using State = HttpEndpoints::State;

using Response = http::response<http::string_body>;

Response reply(unsigned version, const EndpointReply& answer, bool keep_alive) {
  Response response{static_cast<http::status>(answer.status), version};
  response.set(http::field::content_type, answer.content_type);
  response.body() = answer.body;
  response.keep_alive(keep_alive);
  response.prepare_payload();
  return response;
}

EndpointReply refusal(unsigned status, std::string text) { return {status, "text/plain; charset=utf-8", std::move(text)}; }

// The answer to one request head, and whether the connection can serve another.
std::pair<Response, bool> answer(const State& state, const http::request_parser<http::empty_body>& parser) {
  const auto& request = parser.get();
  // A body is never read, so the connection cannot go on after a request that has one.
  const bool has_body = !parser.is_done();
  const bool keep_alive = request.keep_alive() && !has_body;
  if (request.method() != http::verb::get && request.method() != http::verb::head) {
    auto response = reply(request.version(), refusal(405, "only GET and HEAD are answered\n"), false);
    response.set(http::field::allow, "GET, HEAD");
    return {std::move(response), false};
  }
  if (has_body) return {reply(request.version(), refusal(413, "a request body is not accepted\n"), false), false};
  std::string_view target = request.target();
  target = target.substr(0, target.find('?'));
  const auto route = state.routes.find(target);
  if (route == state.routes.end()) return {reply(request.version(), refusal(404, "not found\n"), keep_alive), keep_alive};
  return {reply(request.version(), route->second(), keep_alive), keep_alive};
}

bool malformed(const error_code& ec) {
  return ec.category() == http::make_error_code(http::error::bad_method).category() && ec != http::error::end_of_stream;
}

// Sends the end, then drops what the client still sends until it ends too, within the bounds.
asio::awaitable<void> drain(Connection& connection, std::chrono::milliseconds timeout) {
  error_code ec;
  connection.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
  connection.stream.expires_after(timeout);
  std::array<char, 4096> sink;
  for (std::size_t dropped = 0; !ec && dropped < max_drained_bytes;)
    dropped += co_await connection.stream.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
}

// The answer, or only its head for a HEAD request: the same status and fields, the length of the
// content that a GET would have had included.
asio::awaitable<error_code> send(Connection& connection, Response& response, bool head_only) {
  error_code ec;
  http::response_serializer<http::string_body> serializer{response};
  if (head_only)
    co_await http::async_write_header(connection.stream, serializer, asio::redirect_error(asio::use_awaitable, ec));
  else
    co_await http::async_write(connection.stream, serializer, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

asio::awaitable<void> serve(std::shared_ptr<State> state, tcp::socket socket) {
  Connection connection{std::move(socket)};
  state->connections.push_back(&connection);
  const auto listed = std::prev(state->connections.end());
  beast::flat_buffer buffer;
  while (!state->stopped && connection.listed) {
    state->waiting(listed);
    http::request_parser<http::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(state->limits.head_bytes));
    connection.stream.expires_after(state->limits.head_timeout);
    error_code ec;
    const std::size_t head_size = co_await http::async_read_header(connection.stream, buffer, parser,
                                                                   asio::redirect_error(asio::use_awaitable, ec));
    connection.waiting = false;
    if (state->stopped || !connection.listed) break;
    std::pair<Response, bool> out;
    bool head_only = false;
    // The parser takes a head line by line, and checks its limit against the lines it holds so
    // far: a whole head that passed it may still be longer than the limit, by as much as the
    // pieces it came in allowed. The limit is the head's whole size, checked here.
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow || (!ec && head_size > state->limits.head_bytes)) {
      out = {reply(11, refusal(431, "request head too large\n"), false), false};
    } else if (malformed(ec)) {
      out = {reply(11, refusal(400, "bad request\n"), false), false};
    } else if (ec) {
      break;  // gone, or idle or too slow past the deadline
    } else {
      out = answer(*state, parser);
      head_only = parser.get().method() == http::verb::head;
    }
    connection.stream.expires_after(state->limits.write_timeout);
    ec = co_await send(connection, out.first, head_only);
    if (!ec && !out.second) {
      // Done: a full server may close it to make room.
      connection.waiting = true;
      co_await drain(connection, state->limits.drain_timeout);
    }
    if (ec || !out.second) break;
  }
  error_code ignored;
  connection.stream.socket().close(ignored);
  if (connection.listed) state->connections.erase(listed);
}

asio::awaitable<void> accept(std::shared_ptr<State> state) {
  while (!state->stopped) {
    error_code ec;
    tcp::socket socket{state->strand};
    co_await state->acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
    if (state->stopped) break;
    if (ec) {
      // Out of descriptors or memory for a moment: try again shortly rather than stop serving.
      state->retry.expires_after(std::chrono::milliseconds(50));
      co_await state->retry.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      continue;
    }
    state->make_room();
    asio::co_spawn(state->strand, serve(state, std::move(socket)), logging::TaskReport{"monitoring connection"});
  }
}

}  // namespace

boost::system::result<std::unique_ptr<HttpEndpoints>> HttpEndpoints::listen(const asio::any_io_executor& executor,
                                                                             const tcp::endpoint& address,
                                                                             EndpointRoutes routes,
                                                                             EndpointLimits limits) {
  auto state = std::make_shared<State>(executor, std::move(routes), limits);
  error_code ec;
  state->acceptor.open(address.protocol(), ec);
  if (!ec) state->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) state->acceptor.bind(address, ec);
  if (!ec) state->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) state->local = state->acceptor.local_endpoint(ec);
  if (ec) return ec;
  asio::co_spawn(state->strand, accept(state), logging::TaskReport{"monitoring endpoints"});
  return std::unique_ptr<HttpEndpoints>(new HttpEndpoints(std::move(state)));
}

HttpEndpoints::HttpEndpoints(std::shared_ptr<State> state) : state_(std::move(state)) {}

HttpEndpoints::~HttpEndpoints() {
  asio::post(state_->strand, [state = state_] { state->stop(); });
}

tcp::endpoint HttpEndpoints::local_endpoint() const { return state_->local; }

}  // namespace corvane::ops
