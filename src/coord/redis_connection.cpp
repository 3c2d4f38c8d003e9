/*
 * Runs Redis commands over one hiredis context whose socket Asio watches, with the connection's
 * state kept on one strand. A command goes through co_spawn to State::send, which hands hiredis
 * the words and sleeps on a timer; the reply callback stores a copy of the answer and cancels that
 * timer. Opening makes a first attempt and, if it succeeds, starts the keeper, which sleeps until
 * hiredis reports a loss and then retries with growing pauses. Callers on other threads read only
 * an atomic flag and options that do not change; other work they send to the strand.
 */
#include "coord/redis_connection.h"

#include "logging/log.h"
#include "metrics/bot_metrics.h"
#include "net/resolve.h"
#include "logging/task_report.h"

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <optional>
#include <random>

namespace corvane::coord {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using Opened = boost::system::result<void, std::string>;

Opened refused(std::string why) { return Opened(boost::system::in_place_error, std::move(why)); }

// The g format drops trailing zeros: 5000 ms gives "5 s" and 2500 ms gives "2.5 s".
std::string seconds_text(std::chrono::milliseconds span) {
  return fmt::format("{:g} s", std::chrono::duration<double>(span).count());
}

// A deep copy, nested arrays included, because hiredis frees its reply once the callback returns.
RedisReply copy_reply(const redisReply& reply) {
  RedisReply out;
  switch (reply.type) {
    case REDIS_REPLY_INTEGER:
      out.kind = RedisReply::Kind::integer;
      out.integer = reply.integer;
      break;
    case REDIS_REPLY_STRING:
    case REDIS_REPLY_STATUS:
    case REDIS_REPLY_ERROR:
      out.kind = reply.type == REDIS_REPLY_STRING   ? RedisReply::Kind::string
                 : reply.type == REDIS_REPLY_STATUS ? RedisReply::Kind::status
                                                    : RedisReply::Kind::error;
      // Copied by length, so a value with zero bytes in it stays whole.
      out.text.assign(reply.str, reply.len);
      break;
    case REDIS_REPLY_ARRAY:
      out.kind = RedisReply::Kind::array;
      out.elements.reserve(reply.elements);
      for (std::size_t i = 0; i < reply.elements; ++i) out.elements.push_back(copy_reply(*reply.element[i]));
      break;
    // The kind is nil from the start, so a type not listed above also comes out as nil.
    default:
      break;  // nil
  }
  return out;
}

// A command waiting for its reply. hiredis calls its callback exactly once: with the reply, or
// with none when the context goes first.
struct Pending {
  explicit Pending(const asio::any_io_executor& strand) : wake(strand) {}
  asio::steady_timer wake;
  std::optional<RedisResult> result;
};

}  // namespace

// One hiredis context and the descriptor that watches its socket for it. hiredis asks for reads
// and writes through the hooks below; each becomes one wait on the descriptor, whose handler
// hands the event back to hiredis. Touched on the connection's strand only.
struct Link : std::enable_shared_from_this<Link> {
  Link(const asio::any_io_executor& strand, std::weak_ptr<RedisConnection::State> owner)
      : socket(strand), connect_wake(strand), owner(std::move(owner)) {}

  redisAsyncContext* context = nullptr;  // null once hiredis has freed it
  asio::posix::stream_descriptor socket;  // holds the context's descriptor, which hiredis closes
  // What hiredis wants is kept apart from the waits under way: withdrawing a want does not cancel
  // its wait, whose handler looks at the flag when it runs.
  bool want_read = false, want_write = false;
  bool reading = false, writing = false;  // a wait is under way
  // Empty until hiredis reports the outcome of the connect, then whether it succeeded.
  std::optional<bool> connect_status;
  asio::steady_timer connect_wake;
  std::string lost_reason;  // the first reason given for the end of the connection
  // Weak, because the state owns its link and a strong pointer back would keep both alive for
  // good.
  std::weak_ptr<RedisConnection::State> owner;
  // Both bounds must be set before the first read: at 0, a single unparsed byte would already be
  // over.
  std::size_t max_reply_bytes = 0;
  int max_reply_elements = 0;

  static Link& of(const void* data) { return *static_cast<Link*>(const_cast<void*>(data)); }

  // Keeps at most one wait per direction. The handler lowers the waiting flag before it calls
  // hiredis, so a hook that hiredis runs from inside that call can arm the next wait.
  void arm(asio::posix::descriptor_base::wait_type type) {
    const bool read = type == asio::posix::descriptor_base::wait_read;
    bool& waiting = read ? reading : writing;
    if (waiting || !context) return;
    waiting = true;
    socket.async_wait(type, [self = shared_from_this(), read](error_code ec) {
      (read ? self->reading : self->writing) = false;
      // The wait may outlive its purpose: the descriptor was released, the context freed, or the
      // event no longer wanted. The captured pointer keeps the link itself alive until here.
      if (ec || !self->context || !(read ? self->want_read : self->want_write)) return;
      if (read) {
        redisAsyncHandleRead(self->context);
        self->bound_reply();
      } else {
        redisAsyncHandleWrite(self->context);
      }
    });
  }

  // The reader's stack of the replies it is inside: kept in place before hiredis 1 (Debian 12's
  // 0.14), as pointers from 1 on.
  static const redisReadTask& read_task(const redisReader& reader, int task) {
#if HIREDIS_MAJOR >= 1
    return *reader.task[task];
#else
    return reader.rstack[task];
#endif
  }

  // A reply larger than anything the bot asks for is a broken or hostile server: hiredis would
  // buffer it whole (a string, or a line that never ends) or build every element it announces.
  void bound_reply() {
    // The read just handled may have ended the connection and freed the context.
    if (!context) return;
    const redisReader& reader = *context->c.reader;
    // Counts only what has arrived and is not parsed yet, so finished elements of an array no
    // longer count. With the default of 2 MiB, a 3 MiB string is cut off once more than 2097152 of
    // its bytes are waiting.
    bool over = reader.len - reader.pos > max_reply_bytes;
    // ridx is the innermost reply being read and -1 between replies, when the loop does not run.
    // With a bound of 1024, an array announcing 1024 elements passes and one announcing 1025 does
    // not.
    for (int task = 0; task <= reader.ridx && !over; ++task) {
      const redisReadTask& nested = read_task(reader, task);
      over = nested.type == REDIS_REPLY_ARRAY && nested.elements > max_reply_elements;
    }
    if (!over) return;
    // Given before the free, whose disconnect callback passes the reason on to the state.
    lose(fmt::format("a reply of more than {} bytes or {} elements", max_reply_bytes, max_reply_elements));
    redisAsyncFree(context);
  }

  // Later reasons are ignored, so the cause is not hidden by its consequences: a missed deadline
  // stays the reason when the drop that follows reports its own.
  void lose(std::string_view reason) {
    if (lost_reason.empty()) lost_reason = reason;
  }

  // The hooks. No exception may cross hiredis, which is C.
  static void add_read(void* data) noexcept { watch(of(data), &Link::want_read, asio::posix::descriptor_base::wait_read); }
  static void del_read(void* data) noexcept { of(data).want_read = false; }
  static void add_write(void* data) noexcept {
    watch(of(data), &Link::want_write, asio::posix::descriptor_base::wait_write);
  }
  static void del_write(void* data) noexcept { of(data).want_write = false; }
  static void watch(Link& link, bool Link::*wanted, asio::posix::descriptor_base::wait_type readiness) noexcept {
    link.*wanted = true;
    try {
      link.arm(readiness);
    } catch (...) {
      // Only noted, not freed: hiredis may still be inside the call that ran this hook.
      link.lose("cannot watch the socket");
    }
  }
  // hiredis frees the context and closes its descriptor next: the descriptor is let go first.
  static void cleanup(void* data) noexcept {
    Link& link = of(data);
    link.context = nullptr;
    try {
      // Ends the waits under way without closing the descriptor; their handlers then find an error
      // and a null context.
      link.socket.release();
    } catch (...) {
    }
  }
  static void connected(const redisAsyncContext* context, int status) noexcept;
  static void disconnected(const redisAsyncContext* context, int status) noexcept;
  static void replied(redisAsyncContext* context, void* reply, void* data) noexcept;
};

struct RedisConnection::State : std::enable_shared_from_this<State> {
  // Members are built in the order of their declaration, so the strand exists before the timers on
  // it. `where` reads the member through this, as the parameter of the same name has been moved
  // from.
  State(asio::any_io_executor executor, RedisOptions options)
      : options(std::move(options)),
        strand(asio::make_strand(executor)),
        wake(strand),
        pause(strand),
        where(this->options.address.where()) {
    metrics::bot().redis_in_use = true;
  }

  // The weak owner can no longer be locked by now, so the disconnect callback does not reach back
  // into this object.
  ~State() {
    // Only reached with a context left when the execution context went first.
    if (link && link->context) redisAsyncFree(link->context);
  }

  RedisOptions options;
  asio::any_io_executor strand;
  // Atomic because callers read it from their own threads before they go to the strand.
  std::atomic<bool> up{false};
  // On the strand only.
  std::shared_ptr<Link> link;
  bool closed = false;
  asio::steady_timer wake;   // wakes the keeper when the connection is lost or closed
  asio::steady_timer pause;  // the keeper's pause between attempts
  std::string where;
  std::string lost_reason;
  std::mt19937_64 engine{std::random_device{}()};
  std::function<void()> on_connected;

  void set_up(bool now_up) {
    up = now_up;
    metrics::bot().redis_up.set(now_up ? 1 : 0);
  }

  // hiredis reports the end of the connection that `from` holds.
  void link_lost(Link& from) {
    // A link still being tried by connect_once is not installed yet, and its end must not mark the
    // connection as down.
    if (&from != link.get()) return;
    lost_reason = from.lost_reason.empty() ? "the connection was closed" : from.lost_reason;
    set_up(false);
    wake.cancel();
  }

  // Frees the link's context: commands waiting on it end with connection_reset.
  static void drop(Link& link, std::string_view reason) {
    link.lose(reason);
    if (link.context) redisAsyncFree(link.context);
  }

  void close() {
    // Set before the timers are cancelled, so that the keeper sees it when it wakes and leaves its
    // loops.
    closed = true;
    set_up(false);
    wake.cancel();
    pause.cancel();
    if (link) drop(*link, "closed");
  }

  // Takes the link as an argument because connect_once sends on one that is not installed yet; the
  // shared pointer also keeps it alive across the waits. The deadline is a point in time, so
  // several commands can share one.
  asio::awaitable<RedisResult> send(std::shared_ptr<Link> on, std::vector<std::string> words,
                                    Clock::time_point deadline) {
    if (!on->context) co_return error_code(asio::error::not_connected);
    // These point into `words`, which lives in this frame; hiredis formats the command into its
    // own buffer before the call returns.
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    argv.reserve(words.size());
    lengths.reserve(words.size());
    for (const auto& word : words) {
      argv.push_back(word.data());
      lengths.push_back(word.size());
    }
    auto pending = std::make_shared<Pending>(strand);
    // A second owner on the heap, passed through hiredis as a plain pointer. The callback thus has
    // a valid Pending even when this coroutine has already gone, and a refused command frees it
    // here.
    auto held = std::make_unique<std::shared_ptr<Pending>>(pending);
    if (redisAsyncCommandArgv(on->context, &Link::replied, held.get(), static_cast<int>(argv.size()), argv.data(),
                              lengths.data()) != REDIS_OK)
      co_return error_code(asio::error::connection_reset);
    held.release();  // hiredis owns it until the callback
    pending->wake.expires_at(deadline);
    // The result decides, not the timer's error: a reply that is there before the wait begins
    // skips it, and an early wake goes round again.
    while (!pending->result) {
      error_code ignored;
      co_await pending->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      if (!pending->result && Clock::now() >= deadline) {
        // Freeing the context also fails the other commands waiting on it, with connection_reset;
        // this one reports timed_out.
        drop(*on, "no reply within " + seconds_text(options.command_timeout));
        co_return error_code(asio::error::timed_out);
      }
    }
    co_return std::move(*pending->result);
  }

  asio::awaitable<RedisResult> command(std::vector<std::string> words) {
    // Checked again on the strand, since the connection may have gone after the caller's own
    // check.
    if (!up || !link) co_return error_code(asio::error::not_connected);
    co_return co_await send(link, std::move(words), Clock::now() + options.command_timeout);
  }

  // One attempt: resolve, connect to each address in turn, AUTH, SELECT. On the strand.
  asio::awaitable<Opened> connect_once() {
    // One deadline for the whole attempt, over every address and step: with 5 s, a first address
    // that fails after 4 s leaves 1 s for the next.
    const auto deadline = Clock::now() + options.connect_timeout;
    const std::string timed_out = "no connection within " + seconds_text(options.connect_timeout);
    const RedisAddress& address = options.address;

    // Named: g++ 12 mishandles temporaries built inside a co_await expression.
    auto resolving = net::resolve(address.host, address.port, deadline);
    auto resolved = co_await std::move(resolving);
    if (!resolved && resolved.error() == boost::beast::error::timeout) co_return refused(timed_out);
    if (!resolved) co_return refused("cannot resolve " + address.host + ": " + resolved.error().message());
    error_code ignored;

    // Holds the failure of the last address tried, or this text when the name resolved to none.
    std::string why = "no address";
    for (const auto& endpoint : *resolved) {
      if (Clock::now() >= deadline) co_return refused(timed_out);
      const std::string ip = endpoint.address().to_string();
      auto next = std::make_shared<Link>(strand, weak_from_this());
      next->max_reply_bytes = options.max_reply_bytes;
      next->max_reply_elements = options.max_reply_elements;
      // Given a numeric address, hiredis has no name to look up, which would block the strand.
      redisAsyncContext* context = redisAsyncConnect(ip.c_str(), address.port);
      if (context == nullptr) co_return refused("out of memory");
      // A failed context is still allocated and has to be freed; only a null one means there is no
      // memory.
      if (context->err) {
        why = context->c.errstr;
        redisAsyncFree(context);
        continue;
      }
      next->context = context;
      context->data = next.get();
      try {
        next->socket.assign(context->c.fd);
      } catch (const boost::system::system_error& e) {
        redisAsyncFree(context);
        // The cleanup hook is not set yet, so the pointer has to be cleared by hand.
        next->context = nullptr;
        why = e.code().message();
        continue;
      }
      redisEnableKeepAlive(&context->c);
      context->ev.data = next.get();
      context->ev.addRead = &Link::add_read;
      context->ev.delRead = &Link::del_read;
      context->ev.addWrite = &Link::add_write;
      context->ev.delWrite = &Link::del_write;
      context->ev.cleanup = &Link::cleanup;
      redisAsyncSetDisconnectCallback(context, &Link::disconnected);
      // The hooks have to be in place by now: setting this callback makes hiredis ask for a write
      // event at once.
      redisAsyncSetConnectCallback(context, &Link::connected);
      Link::add_write(next.get());  // the connection is made once the socket is writable

      next->connect_wake.expires_at(deadline);
      // The connect callback cancels this timer; connect_status then tells a finished connect from
      // a wait that ran out.
      while (!next->connect_status && Clock::now() < deadline)
        co_await next->connect_wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      if (!next->connect_status) {
        drop(*next, timed_out);
        co_return refused(timed_out);
      }
      if (!*next->connect_status) {
        // hiredis frees the context itself after a failed connect, so there is nothing to drop.
        why = next->lost_reason;
        continue;
      }

      // From here on a refusal ends the whole attempt, while a failed TCP connection above goes on
      // to the next address.
      if (address.password) {
        std::vector<std::string> auth{"AUTH"};
        if (address.user) auth.push_back(*address.user);
        auth.push_back(*address.password);
        auto answer = co_await send(next, std::move(auth), deadline);
        if (auto refusal = refused_reply("AUTH", answer)) {
          drop(*next, "AUTH refused");
          co_return refused(std::move(*refusal));
        }
      }
      // A new connection starts in database 0, which needs no SELECT.
      if (address.db != 0) {
        std::vector<std::string> select{"SELECT", std::to_string(address.db)};
        auto answer = co_await send(next, std::move(select), deadline);
        if (auto refusal = refused_reply("SELECT", answer)) {
          drop(*next, "SELECT refused");
          co_return refused(std::move(*refusal));
        }
      }
      // Also finds a server that wants a password not given.
      std::vector<std::string> ping{"PING"};
      auto answer = co_await send(next, std::move(ping), deadline);
      if (auto refusal = refused_reply("PING", answer)) {
        drop(*next, "PING refused");
        co_return refused(std::move(*refusal));
      }
      // Installed only after the checks, and before the flag goes up, so that a command that finds
      // `up` true also finds a link.
      link = std::move(next);
      set_up(true);
      co_return Opened{};
    }
    co_return refused(why);
  }

  // Yields nothing when the answer is acceptable. A missing answer reads "AUTH: ..." with the
  // error's text, and an error reply "AUTH refused: ..." with the server's.
  static std::optional<std::string> refused_reply(std::string_view what, const RedisResult& answer) {
    if (!answer) return fmt::format("{}: {}", what, answer.error().message());
    if (answer->kind == RedisReply::Kind::error) return fmt::format("{} refused: {}", what, answer->text);
    return std::nullopt;
  }

  // Both ends are included: 500 ms gives between 250 and 500 ms.
  std::chrono::milliseconds jittered(std::chrono::milliseconds span) {
    const auto least = span.count() / 2;
    return std::chrono::milliseconds(std::uniform_int_distribution<long long>{least, span.count()}(engine));
  }

  // From the first connection to the close: waits for a loss, says so, and connects again. `self`
  // keeps the state alive while the loop runs.
  asio::awaitable<void> keep([[maybe_unused]] std::shared_ptr<State> self) {
    while (!closed) {
      while (up && !closed) {
        // No expiry of its own: link_lost() or close() cancels the timer, and the loop then looks
        // at the flags again.
        wake.expires_at(Clock::time_point::max());
        error_code ignored;
        co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      }
      if (closed) break;
      logging::warn("Lost the connection to Redis at {}: {}; going on with this process's own limits", where,
                    lost_reason);
      if (link) drop(*link, lost_reason);
      // Commands still waiting hold the link through their own pointers.
      link.reset();
      auto span = options.min_pause;
      std::string failed_for;  // the reason last said of a failed attempt
      while (!closed) {
        // The first attempt after a loss waits as well.
        pause.expires_after(jittered(span));
        error_code ignored;
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        if (closed) break;
        auto attempt = co_await connect_once();
        if (attempt) {
          logging::info("Connected to Redis again at {}", where);
          // connect_once has already raised the flag, so the callback can send commands.
          if (on_connected) on_connected();
          break;
        }
        // A run of equal failures is logged once; a different reason is logged again.
        if (attempt.error() != failed_for) {
          failed_for = attempt.error();
          logging::warn("Could not connect to Redis again at {}: {}", where, failed_for);
        }
        // With the defaults the span goes 500, 1000, 2000, 4000, 8000, 16000 and then stays at
        // 30000 ms, as 32000 is over the most.
        span = std::min(2 * span, options.max_pause);
      }
    }
  }
};

void Link::connected(const redisAsyncContext* context, int status) noexcept {
  Link& link = of(context->data);
  link.connect_status = status == REDIS_OK;
  // The text is copied into the link, because it lives in the context that hiredis is about to
  // free.
  if (status != REDIS_OK) link.lose(context->c.errstr[0] ? context->c.errstr : "cannot connect");
  link.connect_wake.cancel();
}

void Link::disconnected(const redisAsyncContext* context, int status) noexcept {
  Link& link = of(context->data);
  // An OK status means that this side ended the connection, and drop() or bound_reply() has given
  // the reason already.
  if (status != REDIS_OK) link.lose(context->c.errstr[0] ? context->c.errstr : "connection lost");
  if (auto owner = link.owner.lock()) owner->link_lost(link);
}

void Link::replied(redisAsyncContext*, void* reply, void* data) noexcept {
  // Takes back the pointer that send() released, and frees it on return.
  const std::unique_ptr<std::shared_ptr<Pending>> held(static_cast<std::shared_ptr<Pending>*>(data));
  Pending& pending = **held;
  try {
    if (reply)
      pending.result = copy_reply(*static_cast<redisReply*>(reply));
    else
      pending.result = RedisResult(error_code(asio::error::connection_reset));
  } catch (...) {
    // A copy that fails must still leave a result, or the command would sleep until its deadline
    // and then drop the connection.
    pending.result = RedisResult(error_code(asio::error::no_memory));
  }
  pending.wake.cancel();
}

RedisConnection::RedisConnection(std::shared_ptr<State> state) : state_(std::move(state)) {}

RedisConnection::~RedisConnection() {
  // Closing touches what belongs to the strand, and the destructor may run elsewhere. The posted
  // task owns the state until it has run.
  asio::post(state_->strand, [state = state_] { state->close(); });
}

asio::awaitable<boost::system::result<std::shared_ptr<RedisConnection>, std::string>> RedisConnection::open(
    asio::any_io_executor executor, RedisOptions options) {
  auto state = std::make_shared<State>(std::move(executor), std::move(options));
  auto attempt = [state]() -> asio::awaitable<Opened> { co_return co_await state->connect_once(); };
  // Named: g++ 12 misplaces temporaries of an expression that holds a co_await.
  auto no_cancellation = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
  // The empty slot keeps a cancellation of the caller from reaching the attempt, which its own
  // timeout ends.
  Opened opened = co_await asio::co_spawn(state->strand, std::move(attempt), std::move(no_cancellation));
  if (!opened) co_return std::move(opened.error());
  // Started only after a first success, so a failed open leaves no loop behind.
  asio::co_spawn(state->strand, state->keep(state), logging::TaskReport{"Redis connection"});
  co_return std::make_shared<RedisConnection>(std::move(state));
}

asio::awaitable<RedisResult> RedisConnection::command(std::vector<std::string> words) const {
  // Fails at once without a trip to the strand; State::command repeats the check there.
  if (!state_->up) co_return error_code(asio::error::not_connected);
  auto run = [state = state_, words = std::move(words)]() mutable -> asio::awaitable<RedisResult> {
    co_return co_await state->command(std::move(words));
  };
  auto no_cancellation = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
  co_return co_await asio::co_spawn(state_->strand, std::move(run), std::move(no_cancellation));
}

RedisResult RedisConnection::command_blocking(std::vector<std::string> words) const {
  if (!state_->up) return error_code(asio::error::not_connected);
  auto run = [state = state_, words = std::move(words)]() mutable -> asio::awaitable<RedisResult> {
    co_return co_await state->command(std::move(words));
  };
  // Blocks the calling thread, so it must not be one that the strand needs to make progress: the
  // reply could then not be handled.
  return asio::co_spawn(state_->strand, std::move(run), asio::use_future).get();
}

bool RedisConnection::connected() const { return state_->up; }

void RedisConnection::when_connected_again(std::function<void()> callback) const {
  // Stored on the strand, where the keeper reads it, so it takes effect when this task runs and
  // not on return.
  asio::post(state_->strand, [state = state_, callback = std::move(callback)]() mutable {
    state->on_connected = std::move(callback);
  });
}

// The options do not change after construction, so this needs no strand; the reference holds as
// long as the state does.
const RedisAddress& RedisConnection::address() const { return state_->options.address; }

asio::any_io_executor RedisConnection::executor() const { return state_->strand; }

}  // namespace corvane::coord
