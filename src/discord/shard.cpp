#include "discord/shard.h"

#include "discord/client_state.h"

#include "discord/delivery_ledger.h"
#include "discord/gateway_session.h"
#include "discord/identify_slots.h"
#include "discord/reconnect_pacing.h"
#include "discord/rest_internal.h"
#include "discord/tls.h"
#include "logging/log.h"
#include "logging/task_report.h"
#include "metrics/bot_metrics.h"
#include "net/authority.h"
#include "net/resolve.h"
#include "runtime/on_strand.h"
#include "runtime/runtime.h"
#include "runtime/spread.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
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
#include <exception>
#include <mutex>
#include <random>
#include <set>
#include <vector>

namespace corvane::discord {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using boost::system::error_code;
using Clock = asio::steady_timer::clock_type;

constexpr std::size_t max_gateway_message = 64u << 20;
constexpr std::size_t keep_read_buffer = 1u << 20;
// On a stop: how long the close handshake has to finish (cut handlings have cut_grace to end).
constexpr std::chrono::seconds close_timeout{2};

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;  // clang 14 deduces no aggregate's arguments by itself

// Why a connection ended.
struct Outcome {
  enum Kind { reconnect, stop, shutdown } kind = reconnect;
  bool pause = false;
  Error error;
};

// One gateway connection. Everything in it is touched on the shard's strand only.
struct Connection {
  Connection(const asio::any_io_executor& executor, net::TlsClient& tls)
      : ws(executor, tls.context()), heartbeat(executor), wake(executor), watchdog(executor), turn(executor) {}

  void end(Outcome why) {
    if (ending) return;
    ending = true;
    outcome = std::move(why);
    beast::get_lowest_layer(ws).close();  // aborts whatever read, write or handshake is pending
    heartbeat.cancel();
    wake.cancel();
    watchdog.cancel();
    turn.cancel();
  }

  websocket::stream<TlsStream> ws;
  bool open = false;     // the WebSocket handshake is done
  bool closing = false;  // the bot is leaving: the writer sends the close frame
  asio::steady_timer heartbeat;
  asio::steady_timer wake;  // wakes the writer when the outbox fills
  // Bounds the wait for Hello, then for READY or RESUMED, and the close handshake; idle while
  // the session is established.
  asio::steady_timer watchdog;
  Clock::time_point deadline = Clock::time_point::max();
  std::deque<std::string> outbox;
  // The identify waits here for its bucket's turn; heartbeats go out meanwhile.
  std::optional<std::string> identify;
  asio::steady_timer turn;  // wakes the wait for a turn when an identify is pending
  std::optional<std::chrono::milliseconds> interval;
  std::optional<std::chrono::milliseconds> first_beat;
  Clock::time_point heartbeat_sent;  // of the heartbeat whose ACK is awaited
  bool ending = false;
  Outcome outcome;
};

using State = Client::State;

// One shard: its gateway connections one after the other, its session, its pacing, its saved
// session and its status, on a strand of its own.
class GatewayShard final : public Shard, public std::enable_shared_from_this<GatewayShard> {
 public:
  // The `index`th shard of the client's range.
  GatewayShard(std::shared_ptr<State> state, unsigned index, Strand strand, asio::any_io_executor handlers)
      : state_(std::move(state)),
        id_{state_->range.first + index, state_->range.total},
        bucket_(identify_bucket(id_.id, state_->max_concurrency)),
        status_(state_->statuses.at(index)),
        store_(state_->options.sessions ? state_->options.sessions(id_) : nullptr),
        strand_(std::move(strand)),
        handlers_(std::move(handlers)),
        engine_(std::random_device{}()),
        session_(state_->credential, state_->gateway_url, api_version(*state_->rest), [this] { return unit(); }, id_),
        pacing_(pacing_settings(state_->options), [this] { return unit(); }),
        handlings_changed_(strand_),
        save_wake_(strand_) {
    session_.set_compression(state_->options.compression);
  }

  const Strand& strand() const override { return strand_; }

  // Connects, runs and reconnects until the shard stops for good, keeping the saved session up
  // to date meanwhile.
  asio::awaitable<boost::system::result<void, Error>> run() override {
    using namespace asio::experimental::awaitable_operators;
    if (state_->stop_requested()) begin_stop();  // asked before the shard was there to hear it
    co_return co_await (connect_loop() && keep_saved());
  }

  // The graceful stop (Client::shutdown). On the strand; once.
  void begin_stop() override {
    if (stop_ != Stop::no) return;
    stop_ = Stop::draining;
    asio::co_spawn(strand_, drain(shared_from_this()), logging::TaskReport{"gateway stop"});
  }

 private:
  // The longest a connection attempt takes up to READY or RESUMED: connect and TLS, the
  // WebSocket handshake, Hello, then READY, each within its bound. (Resolving the host comes
  // first, bounded by the resolver's own retries.)
  static Clock::duration attempt_bound(const ClientOptions& options) {
    return 2 * options.gateway_timeout + options.hello_timeout + options.ready_timeout;
  }

  // In session, the driver is alive while its heartbeats go out: by the next one, with room for
  // one more.
  void in_session(const Connection& connection) {
    const auto interval = connection.interval.value_or(state_->options.ready_timeout);
    status_->set(GatewayState::in_session, Clock::now() + 2 * interval);
  }

  enum class Stop { no, draining, closing };

  // One handling of a delivered message, on a strand of its own, where its cancellation is
  // emitted: a cut from the shard never races the handling's own steps.
  struct Handling {
    Handling(asio::any_io_executor strand, DeliveryLedger::Ticket ticket) : strand(std::move(strand)), ticket(ticket) {}
    asio::any_io_executor strand;  // on a worker of its own (runtime/spread.h)
    asio::cancellation_signal signal;
    DeliveryLedger::Ticket ticket;
    bool cut = false;  // on the shard's strand only
  };

  static ReconnectPacing::Settings pacing_settings(const ClientOptions& options) {
    return {options.reconnect_min_pause, options.reconnect_max_pause, options.stable_after,
            options.identify_spacing};
  }

  double unit() { return std::uniform_real_distribution<double>{0.0, 1.0}(engine_); }

  asio::awaitable<boost::system::result<void, Error>> connect_loop() {
    // However the loop ends, the saver writes the session once more and ends too.
    struct LastSave {
      GatewayShard& shard;
      ~LastSave() { shard.finish_saving(); }
    } last_save{*this};
    co_await restore_saved();
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer pause_timer{executor};
    pause_timer_ = &pause_timer;
    struct Forget {
      GatewayShard& shard;
      ~Forget() { shard.pause_timer_ = nullptr; }
    } forget{*this};
    while (stop_ != Stop::closing) {
      Connection connection{executor, *state_->tls};
      current_ = &connection;
      status_->set(GatewayState::connecting, Clock::now() + attempt_bound(state_->options));
      std::optional<GatewayAddress> address = session_.address();
      const bool was_resumable = session_.resumable();
      bool opened = false;
      if (address) opened = co_await open(connection, *address);
      if (!opened && !connection.ending) session_.on_connect_failed();
      if (opened) {
        connection.open = true;
        metrics::bot().gateway_connections.add();
        session_.on_connected();
        connection.deadline = Clock::now() + state_->options.hello_timeout;
        using namespace asio::experimental::awaitable_operators;
        // The wait for a turn to identify has no end of its own: it is cancelled once the rest is over.
        co_await ((read(connection) && heartbeat(connection) && write(connection) && watchdog(connection)) ||
                  identify_turns(connection));
      }
      current_ = nullptr;
      if (was_resumable && !session_.resumable()) session_forgotten();
      Outcome outcome = connection.ending ? std::move(connection.outcome) : Outcome{};
      if (outcome.kind == Outcome::stop) {
        status_->set(GatewayState::stopped, Clock::time_point::max());
        co_return std::move(outcome.error);
      }
      if (outcome.kind == Outcome::shutdown || stop_ == Stop::closing) break;

      auto wait = pacing_.next_pause(Clock::now(), !session_.resumable(), outcome.pause);
      if (wait.count() > 0) {
        status_->set(GatewayState::pausing, Clock::now() + wait);
        pause_timer.expires_after(wait);
        error_code ignored;
        co_await pause_timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      }
    }
    status_->set(GatewayState::stopped, Clock::time_point::max());
    co_return boost::system::result<void, Error>{};
  }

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
    // Transport compression's stream is the connection's: it starts afresh with every connection.
    const std::unique_ptr<StreamInflater> stream = StreamInflater::make(session_.compression());
    while (!connection.ending) {
      error_code ec;
      co_await connection.ws.async_read(buffer, asio::redirect_error(asio::use_awaitable, ec));
      if (connection.ending) break;
      if (ec && connection.closing) {
        connection.end(Outcome{Outcome::shutdown, false, {}});  // Discord answered the close
        break;
      }
      if (ec == websocket::error::closed) {
        metrics::bot().count_close_code(connection.ws.reason().code);
        apply(connection, session_.on_close(connection.ws.reason().code));
        connection.end(Outcome{});  // when the close code asked for nothing else
        break;
      }
      if (ec) {
        connection.end(Outcome{});
        break;
      }
      std::string_view frame{static_cast<const char*>(buffer.data().data()), buffer.size()};
      if (connection.ws.got_binary() && stream) {
        // A broken stream cannot be read on: the connection is dropped, and the next one resumes.
        auto payload = stream->feed(frame);
        if (!payload) {
          connection.end(Outcome{});
          break;
        }
        if (*payload) receive(connection, **payload);
      } else if (connection.ws.got_binary()) {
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
      in_session(connection);
      pacing_.established(Clock::now());
      connection.deadline = Clock::time_point::max();
      connection.watchdog.cancel();
      if (session_.resumed()) {
        ledger_.replay_over();
      } else {
        ledger_.new_session();
        announce_ready();
      }
      restored_ = false;
      live_ = true;
      want_save();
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
      if (session_.established() && !connection.ending) in_session(connection);
    }
  }

  // Ends a connection that gets no Hello, or no READY or RESUMED after it, in time; and one
  // whose close handshake does not finish in time.
  asio::awaitable<void> watchdog(Connection& connection) {
    while (!connection.ending) {
      connection.watchdog.expires_at(connection.deadline);
      error_code ec;
      co_await connection.watchdog.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (connection.ending) break;
      if (ec) continue;  // the deadline moved
      if (connection.closing) {
        if (Clock::now() >= connection.deadline) {
          connection.end(Outcome{Outcome::shutdown, false, {}});
          break;
        }
      } else if (session_.established()) {
        connection.deadline = Clock::time_point::max();
      } else if (Clock::now() >= connection.deadline) {
        connection.end(Outcome{});
        break;
      }
    }
  }

  // Sends the connection's identify when its bucket gives it a turn; the wait for READY starts
  // then. Runs beside the connection's other steps, so that heartbeats go out while it waits, and
  // until it is cancelled once they are over.
  asio::awaitable<void> identify_turns(Connection& connection) {
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    auto cancelled = [&] { return cancellation.cancelled() != asio::cancellation_type::none; };
    while (!cancelled()) {
      if (!connection.identify || connection.ending) {
        connection.turn.expires_at(Clock::time_point::max());
        error_code ignored;
        co_await connection.turn.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        continue;
      }
      // Waiting for a turn has no bound of ours: the shards ahead of this one decide it.
      status_->set(GatewayState::connecting, Clock::time_point::max());
      const error_code refused = co_await state_->slots->take(bucket_);
      if (cancelled() || connection.ending) break;
      if (refused) {
        connection.end(Outcome{Outcome::reconnect, true, {}});
        continue;
      }
      const auto now = Clock::now();
      pacing_.identified(now);
      metrics::bot().gateway_identifies.add();
      connection.outbox.push_back(std::move(*connection.identify));
      connection.identify.reset();
      connection.wake.cancel();
      connection.deadline = now + state_->options.ready_timeout;
      connection.watchdog.cancel();
      status_->set(GatewayState::connecting, connection.deadline);
    }
  }

  asio::awaitable<void> write(Connection& connection) {
    while (true) {
      while (connection.outbox.empty() && !connection.ending && !connection.closing) {
        connection.wake.expires_at(asio::steady_timer::time_point::max());
        error_code ignored;
        co_await connection.wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      }
      if (connection.ending) break;
      if (connection.outbox.empty()) {
        // Leaving on purpose: any code but 1000 and 1001 keeps the session for a resume.
        error_code ignored;
        co_await connection.ws.async_close(websocket::close_reason(resumable_close_code),
                                           asio::redirect_error(asio::use_awaitable, ignored));
        connection.end(Outcome{Outcome::shutdown, false, {}});
        break;
      }
      std::string text = std::move(connection.outbox.front());
      connection.outbox.pop_front();
      connection.ws.text(true);
      error_code ec;
      co_await connection.ws.async_write(asio::buffer(text), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        connection.end(Outcome{connection.closing ? Outcome::shutdown : Outcome::reconnect, false, {}});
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
                if (send.identify) {
                  // It goes when its bucket gives it a turn; the wait for READY starts then.
                  connection.identify = std::move(send.text);
                  connection.turn.cancel();
                  connection.deadline = Clock::time_point::max();
                  connection.watchdog.cancel();
                  return;
                }
                if (send.resume) metrics::bot().gateway_resumes.add();
                if (send.heartbeat) connection.heartbeat_sent = Clock::now();
                connection.outbox.push_back(std::move(send.text));
                connection.wake.cancel();
              },
              [&](StartHeartbeat& start) {
                connection.interval = start.interval;
                connection.first_beat = start.first;
                connection.heartbeat.cancel();
                if (!session_.established() && !connection.closing) {
                  connection.deadline = Clock::now() + state_->options.ready_timeout;
                  connection.watchdog.cancel();
                }
              },
              [&](MoveToApiV10&) { move_to_api_v10(*state_->rest); },
              [&](HeartbeatAcked&) { metrics::bot().gateway_latency.set(Clock::now() - connection.heartbeat_sent); },
              [&](UpdateChannels& u) { if (state_->options.channels) state_->options.channels->apply(u.change); },
              [&](Deliver& deliver) {
                if (!state_->handler->wants(deliver.message)) return;
                // A replay of a resumed session brings messages the process before handled.
                auto ticket = ledger_.delivered(deliver.sequence, deliver.message.id);
                if (!ticket) return;
                // Once the stop is asked for no handling starts: the message stays unhandled in
                // the ledger, so the saved sequence lies below it and the next process gets it.
                if (stop_ != Stop::no || state_->stop_requested()) return;
                start_handling(*ticket, std::move(deliver.message));
              },
              [&](DeliverInteraction& deliver) {
                // Kept in the ledger as a message is: a resume does not answer one twice.
                auto ticket = ledger_.delivered(deliver.sequence, deliver.interaction.id);
                if (!ticket) return;
                // One that comes during the stop is told that the bot is restarting.
                start_handling(*ticket, std::move(deliver.interaction), stop_ != Stop::no || state_->stop_requested());
              },
              [&](Reconnect& reconnect) { connection.end(Outcome{Outcome::reconnect, reconnect.pause, {}}); },
              [&](StopShard& stop) { connection.end(Outcome{Outcome::stop, false, std::move(stop.error)}); },
          },
          action);
    }
  }

  // Tells the handler of a new session, in a task of its own.
  void announce_ready() {
    const ReadyInfo ready{session_.application_id().value_or(0), session_.version(), session_.intents(),
                          session_.application_flags()};
    auto task = [handler = state_->handler, context = Context{state_->rest}, ready]() -> asio::awaitable<void> {
      co_await handler->ready(context, ready);
    };
    asio::co_spawn(spread_strand(handlers_), std::move(task), logging::TaskReport{"ready handler"});
  }

  // A task of its own, never awaited: a slow handling cannot hold the gateway up. `event` is a
  // Message or an Interaction.
  template <class Event>
  void start_handling(DeliveryLedger::Ticket ticket, Event event, bool stopping = false) {
    auto handling = std::make_shared<Handling>(spread_strand(handlers_), ticket);
    running_.insert(handling);
    auto task = [handler = state_->handler, context = Context{state_->rest, stopping},
                 event = std::move(event)]() mutable -> asio::awaitable<void> {
      if constexpr (std::is_same_v<Event, Message>)
        co_await handler->message(std::move(context), std::move(event));
      else
        co_await handler->interaction(std::move(context), std::move(event));
    };
    // The completion holds the handling, and so its signal, until the task's very end.
    auto done = [shard = weak_from_this(), strand = strand_, handling](std::exception_ptr error) {
      logging::report_task_failure("message handler", error);
      asio::post(strand, [shard, handling] {
        if (auto alive = shard.lock()) alive->handling_ended(handling);
      });
    };
    asio::co_spawn(handling->strand, std::move(task),
                   asio::bind_cancellation_slot(handling->signal.slot(), std::move(done)));
  }

  void handling_ended(const std::shared_ptr<Handling>& handling) {
    running_.erase(handling);
    handlings_changed_.cancel();
    // A cut handling is not over: the next process gets its message again.
    if (handling->cut) return;
    ledger_.finished(handling->ticket);
    want_save();
  }

  // Waits until no handling runs, or until `deadline`.
  asio::awaitable<void> handlings_end(Clock::time_point deadline) {
    while (!running_.empty() && Clock::now() < deadline) {
      handlings_changed_.expires_at(deadline);
      error_code ignored;
      co_await handlings_changed_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
  }

  // `self` keeps the shard alive until the drain is over.
  asio::awaitable<void> drain([[maybe_unused]] std::shared_ptr<GatewayShard> self) {
    co_await handlings_end(Clock::now() + state_->options.stop_timeout);
    for (const auto& handling : running_) {
      handling->cut = true;
      asio::post(handling->strand, [handling] { handling->signal.emit(asio::cancellation_type::terminal); });
    }
    // A cut handling ends at its next step and writes its early-end line.
    co_await handlings_end(Clock::now() + cut_grace);
    stop_ = Stop::closing;
    if (Connection* connection = current_) {
      if (!connection->open) {
        connection->end(Outcome{Outcome::shutdown, false, {}});
      } else if (!connection->ending && !connection->closing) {
        connection->closing = true;
        connection->deadline = Clock::now() + close_timeout;
        connection->watchdog.cancel();
        connection->wake.cancel();
      }
    }
    if (pause_timer_) pause_timer_->cancel();
  }

  // Reads the saved session, and resumes it when it is young enough to be resumable.
  asio::awaitable<void> restore_saved() {
    if (!store_) co_return;
    auto load = [store = store_] { return store->load(); };
    auto loaded = co_await offload(std::move(load));
    if (!loaded) {
      logging::warn("Could not read the saved gateway session: {}", loaded.error());
      co_return;
    }
    if (!*loaded) co_return;
    const SavedSession& saved = **loaded;
    // Made under the other version, or too old to be resumed: identify as usual.
    if (saved.version != session_.version()) co_return;
    if (std::chrono::system_clock::now() - saved.saved_at > resumable_for) co_return;
    session_.restore(saved.session_id, saved.sequence, saved.resume_url);
    ledger_.restore(saved.handled);
    restored_ = true;
  }

  // The session can no longer be resumed: the saved one goes as well.
  void session_forgotten() {
    if (restored_) logging::warn("Discord did not resume the saved gateway session; identifying afresh");
    restored_ = false;
    live_ = true;
    want_save();
  }

  void want_save() {
    save_asked_ = true;
    save_wake_.cancel();
  }

  void finish_saving() {
    finishing_ = true;
    want_save();
  }

  // Mirrors the session into the store whenever asked, at most once per save spacing and one
  // write at a time; once finishing, writes once more at once and ends.
  asio::awaitable<void> keep_saved() {
    const auto store = store_;
    auto last = Clock::time_point::min();
    while (true) {
      // In session it is saved each refresh, asked or not: a quiet one stays young enough to resume.
      while (!save_asked_)
        co_await wait_for_save(live_ && current_ && session_.established() ? last + state_->options.save_refresh
                                                                          : Clock::time_point::max());
      if (!finishing_) {
        const auto allowed = last == Clock::time_point::min() ? last : last + state_->options.save_spacing;
        while (!finishing_ && Clock::now() < allowed) co_await wait_for_save(allowed);
      }
      save_asked_ = false;
      // A restored session that this process has not heard from yet stays as it was saved.
      if (store && live_) co_await write_session(store);
      last = Clock::now();
      if (finishing_ && !save_asked_) break;
    }
  }

  // Until a save is asked for, or until `until`, which asks for one.
  asio::awaitable<void> wait_for_save(Clock::time_point until) {
    save_wake_.expires_at(until);
    error_code ignored;
    co_await save_wake_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (Clock::now() >= until) save_asked_ = true;
  }

  asio::awaitable<void> write_session(std::shared_ptr<SessionStore> store) {
    std::optional<SavedSession> saved;
    if (session_.resumable()) {
      saved = SavedSession{session_.session_id(), ledger_.resume_sequence(*session_.sequence()),
                           session_.resume_url(), session_.version(), std::chrono::system_clock::now(),
                           ledger_.handled_above()};
    }
    auto job = [store, saved = std::move(saved)] { return saved ? store->save(*saved) : store->remove(); };
    auto written = co_await offload(std::move(job));
    // Once per run of failures: a folder that stays unwritable does not fill the log.
    if (!written && !save_failing_) logging::warn("Could not save the gateway session: {}", written.error());
    save_failing_ = !written;
  }

  std::shared_ptr<State> state_;
  const ShardId id_;
  const unsigned bucket_;
  const std::shared_ptr<GatewayStatus> status_;
  const std::shared_ptr<SessionStore> store_;  // null: nothing is saved
  Strand strand_;
  asio::any_io_executor handlers_;
  // On the strand only: the connection up now, and the pause before the next one.
  Connection* current_ = nullptr;
  asio::steady_timer* pause_timer_ = nullptr;
  std::mt19937_64 engine_;  // jitter of the pauses and of the first heartbeat
  GatewaySession session_;
  ReconnectPacing pacing_;
  DeliveryLedger ledger_;
  Stop stop_ = Stop::no;
  std::set<std::shared_ptr<Handling>> running_;
  asio::steady_timer handlings_changed_;  // woken when a handling ends
  asio::steady_timer save_wake_;          // woken when a save is asked for
  bool save_asked_ = false;
  bool finishing_ = false;
  bool save_failing_ = false;
  bool restored_ = false;  // the session came from the store and has not been resumed yet
  bool live_ = false;      // this process has heard from the session, or lost it
};

}  // namespace

std::shared_ptr<Shard> make_shard(std::shared_ptr<Client::State> state, unsigned index, Strand strand,
                                  asio::any_io_executor handlers) {
  return std::make_shared<GatewayShard>(std::move(state), index, std::move(strand), std::move(handlers));
}

}  // namespace corvane::discord
