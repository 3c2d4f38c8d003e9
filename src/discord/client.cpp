#include "discord/client.h"

#include "discord/gateway_session.h"
#include "discord/reconnect_pacing.h"
#include "discord/rest_internal.h"
#include "discord/tls.h"
#include "logging/task_report.h"
#include "net/authority.h"
#include "net/resolve.h"
#include "runtime/on_strand.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <atomic>
#include <deque>
#include <mutex>
#include <random>

namespace corvane::discord {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using Strand = asio::strand<asio::any_io_executor>;
using Clock = asio::steady_timer::clock_type;

constexpr std::size_t max_gateway_message = 64u << 20;
constexpr std::size_t keep_read_buffer = 1u << 20;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Why a connection ended.
struct Outcome {
  enum Kind { reconnect, stop, shutdown } kind = reconnect;
  bool pause = false;
  Error error;
};

// One gateway connection. Everything in it is touched on the shard's strand only.
struct Connection {
  Connection(const asio::any_io_executor& executor, net::TlsClient& tls)
      : ws(executor, tls.context()), heartbeat(executor), wake(executor), watchdog(executor) {}

  void end(Outcome why) {
    if (ending) return;
    ending = true;
    outcome = std::move(why);
    beast::get_lowest_layer(ws).close();  // aborts whatever read, write or handshake is pending
    heartbeat.cancel();
    wake.cancel();
    watchdog.cancel();
  }

  websocket::stream<TlsStream> ws;
  asio::steady_timer heartbeat;
  asio::steady_timer wake;  // wakes the writer when the outbox fills
  // Bounds the wait for Hello, then for READY or RESUMED; idle once the session is established.
  asio::steady_timer watchdog;
  Clock::time_point deadline = Clock::time_point::max();
  std::deque<std::string> outbox;
  std::optional<std::chrono::milliseconds> interval;
  std::optional<std::chrono::milliseconds> first_beat;
  bool ending = false;
  Outcome outcome;
};

Error shard_error(std::string text) { return Error{text, {text}}; }

}  // namespace

struct Client::State {
  std::shared_ptr<Rest> rest;
  std::shared_ptr<EventHandler> handler;
  ClientOptions options;
  std::string credential;
  std::string gateway_url;
  std::shared_ptr<net::TlsClient> tls;  // shared with the REST handle
  std::atomic<bool> started{false};

  std::mutex mutex;  // guards `stopping` and `strand`
  bool stopping = false;
  std::optional<Strand> strand;

  // On the strand only.
  Connection* current = nullptr;
  asio::steady_timer* pause_timer = nullptr;

  bool stop_requested() {
    std::lock_guard lock{mutex};
    return stopping;
  }
};

namespace {

using State = Client::State;

class Shard {
 public:
  Shard(std::shared_ptr<State> state, asio::any_io_executor handlers)
      : state_(std::move(state)),
        handlers_(std::move(handlers)),
        engine_(std::random_device{}()),
        session_(state_->credential, state_->gateway_url, api_version(*state_->rest), [this] { return unit(); }),
        pacing_(pacing_settings(state_->options), [this] { return unit(); }) {}

  // Connects, runs and reconnects until the shard stops for good.
  asio::awaitable<boost::system::result<void, Error>> run() {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer pause_timer{executor};
    state_->pause_timer = &pause_timer;
    while (!state_->stop_requested()) {
      Connection connection{executor, *state_->tls};
      state_->current = &connection;
      std::optional<GatewayAddress> address = session_.address();
      bool opened = false;
      if (address) opened = co_await open(connection, *address);
      if (!opened && !connection.ending) session_.on_connect_failed();
      if (opened) {
        session_.on_connected();
        connection.deadline = Clock::now() + state_->options.hello_timeout;
        using namespace asio::experimental::awaitable_operators;
        co_await (read(connection) && heartbeat(connection) && write(connection) && watchdog(connection));
      }
      state_->current = nullptr;
      Outcome outcome = connection.ending ? std::move(connection.outcome) : Outcome{};
      if (outcome.kind == Outcome::stop) {
        state_->pause_timer = nullptr;
        co_return std::move(outcome.error);
      }
      if (outcome.kind == Outcome::shutdown) break;

      auto wait = pacing_.next_pause(Clock::now(), !session_.resumable(), outcome.pause);
      if (wait.count() > 0 && !state_->stop_requested()) {
        pause_timer.expires_after(wait);
        error_code ignored;
        co_await pause_timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      }
    }
    state_->pause_timer = nullptr;
    co_return boost::system::result<void, Error>{};
  }

 private:
  static ReconnectPacing::Settings pacing_settings(const ClientOptions& options) {
    return {options.reconnect_min_pause, options.reconnect_max_pause, options.stable_after,
            options.identify_spacing};
  }

  double unit() { return std::uniform_real_distribution<double>{0.0, 1.0}(engine_); }

  asio::awaitable<bool> open(Connection& connection, const GatewayAddress& address) {
    const auto timeout = state_->options.gateway_timeout;
    // The lookup, the connection and the TLS handshake share one deadline.
    const auto deadline = Clock::now() + timeout;
    auto endpoints = co_await net::resolve(address.host, address.port, deadline);
    if (!endpoints || connection.ending) co_return false;

    error_code ec;
    auto& socket = beast::get_lowest_layer(connection.ws);
    socket.expires_at(deadline);
    co_await socket.async_connect(*endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec || connection.ending) co_return false;
    const std::string authority = net::authority(address.host, address.port, 443);
    // Sessions are kept per host and port; the gateway and the REST API are different peers.
    if (!state_->tls->prepare(connection.ws.next_layer().native_handle(), address.host,
                              net::authority(address.host, address.port, 0)))
      co_return false;
    co_await connection.ws.next_layer().async_handshake(asio::ssl::stream_base::client,
                                                        asio::redirect_error(asio::use_awaitable, ec));
    if (ec || connection.ending) co_return false;
    socket.expires_never();

    // The handshake and close are bounded here; a silent peer is found by the watchdog until
    // the session is established, and by the heartbeats from then on.
    connection.ws.set_option(websocket::stream_base::timeout{timeout, websocket::stream_base::none(), false});
    connection.ws.read_message_max(max_gateway_message);
    co_await connection.ws.async_handshake(authority, address.target,
                                           asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec && !connection.ending;
  }

  asio::awaitable<void> read(Connection& connection) {
    beast::flat_buffer buffer;
    while (!connection.ending) {
      error_code ec;
      co_await connection.ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      if (connection.ending) break;
      if (ec == websocket::error::closed) {
        apply(connection, session_.on_close(connection.ws.reason().code));
        connection.end(Outcome{});  // when the close code asked for nothing else
        break;
      }
      if (ec) {
        connection.end(Outcome{});
        break;
      }
      std::string_view frame{static_cast<const char*>(buffer.data().data()), buffer.size()};
      if (connection.ws.got_binary()) {
        // With payload compression each binary frame is one complete zlib stream; a broken one
        // is dropped like any other unreadable payload.
        if (auto inflated = inflate_payload(frame)) receive(connection, *inflated);
      } else {
        receive(connection, frame);
      }
      buffer.consume(buffer.size());
      if (buffer.capacity() > keep_read_buffer) buffer.shrink_to_fit();
    }
  }

  void receive(Connection& connection, std::string_view payload) {
    const bool was_established = session_.established();
    GatewayActions actions = session_.on_payload(payload);
    if (!was_established && session_.established()) {
      pacing_.established(Clock::now());
      connection.deadline = Clock::time_point::max();
      connection.watchdog.cancel();
    }
    apply(connection, std::move(actions));
  }

  asio::awaitable<void> heartbeat(Connection& connection) {
    while (!connection.ending) {
      if (!connection.interval) {
        connection.heartbeat.expires_at(Clock::time_point::max());  // until Hello
      } else if (connection.first_beat) {
        connection.heartbeat.expires_after(*connection.first_beat);
        connection.first_beat.reset();
      } else {
        connection.heartbeat.expires_after(*connection.interval);
      }
      error_code ec;
      co_await connection.heartbeat.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (connection.ending) break;
      if (ec || !connection.interval) continue;  // Hello announced the interval: count from now
      apply(connection, session_.on_heartbeat_due());
    }
  }

  // Ends a connection that gets no Hello, or no READY or RESUMED after it, in time.
  asio::awaitable<void> watchdog(Connection& connection) {
    while (!connection.ending) {
      connection.watchdog.expires_at(connection.deadline);
      error_code ec;
      co_await connection.watchdog.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (connection.ending) break;
      if (ec) continue;  // the deadline moved
      if (session_.established()) {
        connection.deadline = Clock::time_point::max();
      } else if (Clock::now() >= connection.deadline) {
        connection.end(Outcome{});
        break;
      }
    }
  }

  asio::awaitable<void> write(Connection& connection) {
    while (true) {
      while (connection.outbox.empty() && !connection.ending) {
        connection.wake.expires_at(asio::steady_timer::time_point::max());
        error_code ignored;
        co_await connection.wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      }
      if (connection.ending) break;
      std::string text = std::move(connection.outbox.front());
      connection.outbox.pop_front();
      connection.ws.text(true);
      error_code ec;
      co_await connection.ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        connection.end(Outcome{});
        break;
      }
    }
  }

  void apply(Connection& connection, GatewayActions actions) {
    for (auto& action : actions) {
      if (connection.ending) return;
      std::visit(
          Overloaded{
              [&](SendFrame& send) {
                if (send.identify) pacing_.identified(Clock::now());
                connection.outbox.push_back(std::move(send.text));
                connection.wake.cancel();
              },
              [&](StartHeartbeat& start) {
                connection.interval = start.interval;
                connection.first_beat = start.first;
                connection.heartbeat.cancel();
                if (!session_.established()) {
                  connection.deadline = Clock::now() + state_->options.ready_timeout;
                  connection.watchdog.cancel();
                }
              },
              [&](MoveToApiV10&) { move_to_api_v10(*state_->rest); },
              [&](Deliver& deliver) {
                // A task of its own, never awaited: a slow handling cannot hold the gateway up.
                asio::co_spawn(
                    handlers_,
                    [handler = state_->handler, context = Context{state_->rest},
                     message = std::move(deliver.message)]() mutable -> asio::awaitable<void> {
                      co_await handler->message(std::move(context), std::move(message));
                    },
                    logging::TaskReport{"message handler"});
              },
              [&](Reconnect& reconnect) { connection.end(Outcome{Outcome::reconnect, reconnect.pause, {}}); },
              [&](StopShard& stop) { connection.end(Outcome{Outcome::stop, false, std::move(stop.error)}); },
          },
          action);
    }
  }

  std::shared_ptr<State> state_;
  asio::any_io_executor handlers_;
  std::mt19937_64 engine_;  // jitter of the pauses and of the first heartbeat
  GatewaySession session_;
  ReconnectPacing pacing_;
};

}  // namespace

Client::Client(std::shared_ptr<State> state) : state_(std::move(state)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

asio::awaitable<boost::system::result<Client, Error>> Client::build(std::string token,
                                                                    std::shared_ptr<EventHandler> handler,
                                                                    ClientOptions options) {
  if (!options.rest.tls) co_return Error{"no TLS client context for Discord", {}};
  std::string credential = token_form(token);
  auto rest = make_rest(credential, options.rest);
  auto url = co_await get_gateway_url(rest);
  if (!url) co_return std::move(url.error());
  if (!parse_gateway_url(*url, api_version(*rest)))
    co_return Error{"Discord's gateway address is not a wss:// URL: " + *url, {}};

  auto state = std::make_shared<State>();
  state->rest = std::move(rest);
  state->tls = options.rest.tls;
  state->handler = std::move(handler);
  state->options = std::move(options);
  state->credential = std::move(credential);
  state->gateway_url = std::move(*url);
  co_return Client{std::move(state)};
}

asio::awaitable<boost::system::result<void, Error>> Client::start() {
  std::shared_ptr<State> state = state_;
  if (!state || !state->handler || state->started.exchange(true))
    co_return shard_error("Failed to (re-)boot a shard");
  auto executor = co_await asio::this_coro::executor;
  Strand strand = asio::make_strand(executor);
  {
    std::lock_guard lock{state->mutex};
    if (state->stopping) co_return boost::system::result<void, Error>{};
    state->strand = strand;
  }
  auto shard = std::make_shared<Shard>(state, executor);
  // Named, not made inside the co_await: g++ 12 misplaces such temporaries in the frame.
  auto run_shard = shard->run();
  auto result = co_await on_strand(strand, std::move(run_shard));
  {
    std::lock_guard lock{state->mutex};
    state->strand.reset();
  }
  co_return result;
}

std::shared_ptr<Rest> Client::rest() const { return state_ ? state_->rest : nullptr; }

void Client::shutdown() {
  if (!state_) return;
  std::lock_guard lock{state_->mutex};
  state_->stopping = true;
  if (state_->strand) {
    asio::post(*state_->strand, [state = state_] {
      if (state->current) state->current->end(Outcome{Outcome::shutdown, false, {}});
      if (state->pause_timer) state->pause_timer->cancel();
    });
  }
}

}  // namespace corvane::discord
