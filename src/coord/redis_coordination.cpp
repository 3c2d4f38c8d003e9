#include "coord/redis_coordination.h"

#include "coord/claim_cuts.h"

#include "discord/saved_session.h"
#include "logging/log.h"
#include "metrics/bot_metrics.h"
#include "runtime/on_strand.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <random>

namespace corvane::coord {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// A Lua script of the shared rules: sent by its SHA1 once Redis holds it (loaded at start), and
// whole when Redis answers that it has lost it (a restart, a failover, SCRIPT FLUSH).
struct Script {
  const char* body;
  std::string sha;
};

// What every piece of one coordination shares.
struct RedisCoordination::Shared {
  std::shared_ptr<RedisConnection> redis;
  std::string prefix;
  SharedTimes times;
  // Tells this process's claims and turns from those of the bot's other processes.
  std::string mark;
  std::atomic<std::uint64_t> marks_made{0};
  // Claims' last writes under way (the end of a handling, or its cut).
  std::atomic<int> writes{0};
  // Whether a run of answers that no rule could take (error replies, say) is under way: one warn
  // line per run.
  std::atomic<bool> refusing{false};
  ClaimCuts cuts;
  // The scripts of the rules, filled in below their texts.
  Script take_bucket, take_claim, renew_claim, drop_claim, finish_claim, take_rest_turn, leave_rest_queue, pause_rest;

  std::array<std::reference_wrapper<Script>, 8> scripts() {
    return {take_bucket, take_claim, renew_claim, drop_claim, finish_claim, take_rest_turn, leave_rest_queue,
            pause_rest};
  }

  Shared();

  std::string next_mark() { return mark + "-" + std::to_string(++marks_made); }

  // Runs `script` with `keys` and `args`. Error replies are counted, and said once per run.
  asio::awaitable<RedisResult> run(Script& script, std::vector<std::string> keys, std::vector<std::string> args) {
    std::vector<std::string> words{"EVALSHA", script.sha, std::to_string(keys.size())};
    words.insert(words.end(), std::make_move_iterator(keys.begin()), std::make_move_iterator(keys.end()));
    words.insert(words.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
    auto reply = co_await redis->command(words);
    if (reply && reply->kind == RedisReply::Kind::error && reply->text.starts_with("NOSCRIPT")) {
      words[0] = "EVAL";
      words[1] = script.body;
      reply = co_await redis->command(std::move(words));
    }
    co_return noted(std::move(reply));
  }

  // Counts an error reply, and says it when it begins a run.
  RedisResult noted(RedisResult reply) {
    if (reply && reply->kind == RedisReply::Kind::error) unexpected(reply->text);
    return reply;
  }

  // A rule took Redis's answer: a run of errors is over.
  void answered() { refusing = false; }

  // Redis answered what a rule cannot take (an error, or a value outside the rule): counted, and
  // said once per run. The rule then goes as Redis out of reach would have it.
  void unexpected(std::string_view what) {
    metrics::bot().redis_error_replies.add();
    if (!refusing.exchange(true))
      logging::warn("Redis at {} answered a shared rule with {}; going on with this process's own rules until it "
                    "answers again",
                    redis->address().where(), what);
  }

  // A wait that a rule's reply asks for, in `unit`s: from 1 to `longest`, else none (said, counted).
  template <class Unit>
  std::optional<Unit> wait_from(const RedisResult& reply, Unit longest) {
    if (!reply) return std::nullopt;
    if (reply->kind != RedisReply::Kind::integer) {
      if (reply->kind != RedisReply::Kind::error) unexpected("an answer of the wrong kind");
      return std::nullopt;
    }
    if (reply->integer < 0) {
      unexpected(fmt::format("a negative wait ({})", reply->integer));
      return std::nullopt;
    }
    answered();
    return std::min(Unit(reply->integer), longest);
  }
};

namespace {

using Shared = RedisCoordination::Shared;

std::string millis(std::chrono::milliseconds span) { return std::to_string(span.count()); }

bool is_integer(const RedisResult& reply) { return reply && reply->kind == RedisReply::Kind::integer; }

// Waits on `timer` for `span`; true when the caller was cancelled meanwhile. Called with the
// caller's throw_if_cancelled off (see without_throwing).
asio::awaitable<bool> cancelled_during(asio::steady_timer& timer, Clock::duration span) {
  timer.expires_after(span);
  error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Runs `wait`, which tells a cancellation by its result, with throw_if_cancelled off, and puts the
// caller's setting back after: Asio keeps it for the whole coroutine thread, not for a frame, so
// the caller's next step would otherwise no longer end at a cut.
template <class T>
asio::awaitable<T> without_throwing(asio::awaitable<T> wait) {
  const bool throwing = co_await asio::this_coro::throw_if_cancelled();
  co_await asio::this_coro::throw_if_cancelled(false);
  T result = co_await std::move(wait);
  co_await asio::this_coro::throw_if_cancelled(throwing);
  co_return result;
}

// Takes the bucket (0) when it is free, else yields how long to wait, in milliseconds: until it
// expires, at least 1 (PTTL says 0 in its last millisecond), or a whole spacing for a key without
// an expiry, which is none of ours.
constexpr const char* take_bucket = R"(
if redis.call('SET', KEYS[1], ARGV[1], 'NX', 'PX', ARGV[2]) then return 0 end
local left = redis.call('PTTL', KEYS[1])
if left == -1 then return tonumber(ARGV[2]) end
return math.max(left, 1))";

class RedisIdentifySlots final : public discord::IdentifySlots {
 public:
  RedisIdentifySlots(std::shared_ptr<Shared> shared, Script& script, std::shared_ptr<discord::IdentifySlots> fallback)
      : shared_(std::move(shared)), script_(script), fallback_(std::move(fallback)) {}

  asio::awaitable<error_code> take(unsigned bucket) override { co_return co_await without_throwing(wait_for(bucket)); }

 private:
  asio::awaitable<error_code> wait_for(unsigned bucket) {
    const std::string key = shared_->prefix + "identify:" + std::to_string(bucket);
    const auto spacing = shared_->times.identify_spacing;
    asio::steady_timer timer{co_await asio::this_coro::executor};
    while (true) {
      if (!shared_->redis->connected()) co_return co_await fallback_->take(bucket);
      std::vector<std::string> keys{key}, args{shared_->next_mark(), millis(spacing)};
      auto reply = co_await shared_->run(script_, std::move(keys), std::move(args));
      // No key of ours waits longer than a spacing.
      const auto wait = shared_->wait_from(reply, spacing);
      if (!wait) co_return co_await fallback_->take(bucket);
      if (wait->count() == 0) co_return error_code{};
      if (co_await cancelled_during(timer, *wait)) co_return error_code(asio::error::operation_aborted);
    }
  }

  std::shared_ptr<Shared> shared_;
  Script& script_;
  std::shared_ptr<discord::IdentifySlots> fallback_;
};

// 1: taken (now running under ARGV[1] for ARGV[2] ms); 0: handled already; -1: running elsewhere.
constexpr const char* take_claim = R"(
local held = redis.call('GET', KEYS[1])
if not held then redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2]) return 1 end
if held == 'done' then return 0 end
return -1)";
// Renews the claim while it is still ARGV[1]'s (1). A claim whose lease ran out with nobody else
// taking it is taken again (2); one that another process holds, or has finished, is not (0).
constexpr const char* renew_claim = R"(
local held = redis.call('GET', KEYS[1])
if held == ARGV[1] then redis.call('PEXPIRE', KEYS[1], ARGV[2]) return 1 end
if held then return 0 end
redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2])
return 2)";
// Gives the claim up while it is still ARGV[1]'s.
constexpr const char* drop_claim = R"(
if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end
return 0)";
// Marks the message handled for ARGV[2] s, unless another process runs it now: its claim was lost
// to that one, which marks it in its turn.
constexpr const char* finish_claim = R"(
local held = redis.call('GET', KEYS[1])
if held and held ~= ARGV[1] and held ~= 'done' then return 0 end
redis.call('SET', KEYS[1], 'done', 'EX', ARGV[2])
return 1)";

// The claims' scripts.
struct ClaimScripts {
  Script& take;
  Script& renew;
  Script& drop;
  Script& finish;
};

class RedisClaims final : public discord::MessageClaims, public std::enable_shared_from_this<RedisClaims> {
 public:
  RedisClaims(std::shared_ptr<Shared> shared, ClaimScripts scripts) : shared_(std::move(shared)), scripts_(scripts) {}

  // Makes the pending "done" marks when the connection is back.
  void watch_reconnections() {
    shared_->redis->when_connected_again([weak = weak_from_this()] {
      if (auto claims = weak.lock()) claims->write_pending();
    });
  }

  asio::awaitable<bool> claim(discord::Snowflake message) override {
    co_return co_await without_throwing(wait_for(message));
  }

  void finished(discord::Snowflake message) override {
    const auto held = let_go(message);
    // Marked even when the claim was taken while Redis was out of reach: no process may start
    // the message again. Kept until Redis is back, for as long as the mark would have lived.
    Done done{message, held ? held->mark : shared_->next_mark(), Clock::now() + shared_->times.done_kept};
    if (shared_->redis->connected()) return write_done(std::move(done));
    keep_pending(std::move(done));
    // Back in the meantime, after its own round of the pending marks: this one goes now.
    if (shared_->redis->connected()) write_pending();
  }

  void released(discord::Snowflake message) override {
    const auto held = let_go(message);
    if (!held || !shared_->redis->connected()) return;
    std::vector<std::string> keys{key_of(message)}, args{held->mark};
    spawn_write([scripts = scripts_, keys = std::move(keys), args = std::move(args)](Shared& shared) mutable {
      return shared.run(scripts.drop, std::move(keys), std::move(args));
    });
  }

 private:
  // A claim this process holds, and its renewal, on the connection's strand.
  struct Held {
    Held(std::string mark, const asio::any_io_executor& strand) : mark(std::move(mark)), renewal(strand) {}
    const std::string mark;
    asio::steady_timer renewal;
    bool over = false;
  };

  // A "done" mark not written yet, and until when it would live.
  struct Done {
    discord::Snowflake message;
    std::string mark;
    Clock::time_point until;
  };

  // At most this many marks wait for Redis: past it the oldest go (a message that old is long
  // out of any replay's reach anyway).
  static constexpr std::size_t max_pending = 10'000;

  asio::awaitable<bool> wait_for(discord::Snowflake message) {
    const std::string key = key_of(message);
    const std::string mark = shared_->next_mark();
    const auto& times = shared_->times;
    asio::steady_timer timer{co_await asio::this_coro::executor};
    while (true) {
      // Out of reach: the rule of a process alone, which handles what it receives.
      if (!shared_->redis->connected()) co_return true;
      std::vector<std::string> keys{key}, args{mark, millis(times.claim_lease)};
      auto reply = co_await shared_->run(scripts_.take, std::move(keys), std::move(args));
      // An error reply, or no answer: handled here, as out of reach. Its posts carry their
      // nonces, so a second handling elsewhere creates no message twice.
      if (!is_integer(reply)) co_return true;
      shared_->answered();
      if (reply->integer == 1) {
        hold(message, key, mark);
        co_return true;
      }
      if (reply->integer == 0) co_return false;
      if (co_await cancelled_during(timer, times.claim_poll)) co_return false;
    }
  }

  std::string key_of(discord::Snowflake message) const { return shared_->prefix + "message:" + std::to_string(message); }

  void hold(discord::Snowflake message, std::string key, std::string mark) {
    auto held = std::make_shared<Held>(std::move(mark), shared_->redis->executor());
    {
      std::lock_guard lock{mutex_};
      held_[message] = held;
    }
    asio::co_spawn(shared_->redis->executor(), renew(shared_, scripts_.renew, message, std::move(held), std::move(key)),
                   asio::detached);
  }

  static asio::awaitable<void> renew(std::shared_ptr<Shared> shared, Script& script, discord::Snowflake message,
                                     std::shared_ptr<Held> held, std::string key) {
    auto& failed = metrics::bot().claim_renewals_failed;
    while (!held->over) {
      held->renewal.expires_after(shared->times.claim_renewal);
      error_code ignored;
      co_await held->renewal.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      if (held->over) break;
      std::vector<std::string> keys{key}, args{held->mark, millis(shared->times.claim_lease)};
      auto reply = co_await shared->run(script, std::move(keys), std::move(args));
      if (held->over) break;
      // No answer (Redis out of reach, said by the connection) or an error reply (said by
      // run()): the next renewal tells whether the claim held meanwhile.
      if (!is_integer(reply)) {
        failed[metrics::ClaimRenewal::failed].add();
        continue;
      }
      shared->answered();
      if (reply->integer == 2) {
        failed[metrics::ClaimRenewal::lapsed].add();
        logging::warn("The claim on message {} had lapsed before its renewal; it is held again", message);
      } else if (reply->integer == 0) {
        failed[metrics::ClaimRenewal::taken].add();
        logging::warn("Another process holds the claim on message {}: its handling here is cut", message);
        shared->cuts.cut(message);
        break;
      }
    }
  }

  // Ends the renewal of the claim on `message`, if this process holds one.
  std::shared_ptr<Held> let_go(discord::Snowflake message) {
    std::shared_ptr<Held> held;
    {
      std::lock_guard lock{mutex_};
      const auto found = held_.find(message);
      if (found == held_.end()) return nullptr;
      held = std::move(found->second);
      held_.erase(found);
    }
    asio::post(shared_->redis->executor(), [held] {
      held->over = true;
      held->renewal.cancel();
    });
    return held;
  }

  void keep_pending(Done done) {
    std::lock_guard lock{mutex_};
    if (pending_.size() == max_pending) pending_.pop_front();
    pending_.push_back(std::move(done));
  }

  // On the connection's strand, once it is back.
  void write_pending() {
    std::deque<Done> pending;
    {
      std::lock_guard lock{mutex_};
      pending.swap(pending_);
    }
    for (auto& done : pending) write_done(std::move(done));
  }

  // The mark, for the rest of its life; kept again when Redis is lost before it answers.
  void write_done(Done done) {
    const auto left = std::chrono::ceil<std::chrono::seconds>(done.until - Clock::now());
    if (left.count() <= 0) return;
    std::vector<std::string> keys{key_of(done.message)}, args{done.mark, std::to_string(left.count())};
    spawn_write([self = shared_from_this(), done = std::move(done), keys = std::move(keys),
                 args = std::move(args)](Shared& shared) mutable -> asio::awaitable<RedisResult> {
      auto reply = co_await shared.run(self->scripts_.finish, std::move(keys), std::move(args));
      if (!reply) self->keep_pending(std::move(done));
      co_return reply;
    });
  }

  // A claim's last write, which settle() waits for.
  template <class Write>
  void spawn_write(Write write) {
    ++shared_->writes;
    auto task = [shared = shared_, write = std::move(write)]() mutable -> asio::awaitable<void> {
      co_await write(*shared);
      --shared->writes;
    };
    asio::co_spawn(shared_->redis->executor(), std::move(task), asio::detached);
  }

  std::shared_ptr<Shared> shared_;
  ClaimScripts scripts_;
  std::mutex mutex_;
  std::map<discord::Snowflake, std::shared_ptr<Held>> held_;
  std::deque<Done> pending_;
};

// The bot's REST requests of the last window, one member per request scored by Redis's own clock
// in microseconds, so that the processes' clocks need not agree (KEYS[1]), and the processes that
// wait for a turn, in the order they began to wait (KEYS[3], with each one's last look in
// KEYS[4]; one that has not looked for two windows is gone). A turn is taken (0) while the
// waiters before ARGV[4] leave a place among ARGV[2] in the window of ARGV[1] µs. Else the result
// is how long to wait: until enough of the oldest have left the window for the waiters ahead and
// for this one, or until the pause after a global 429 (KEYS[2]) ends.
constexpr const char* take_rest_turn = R"(
if redis.replicate_commands then redis.replicate_commands() end
local paused = redis.call('PTTL', KEYS[2])
if paused > 0 then return paused * 1000 end
local time = redis.call('TIME')
local now = tonumber(time[1]) * 1000000 + tonumber(time[2])
local window = tonumber(ARGV[1])
local keep = math.ceil(2 * window / 1000)
redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', now - window)
for _, gone in ipairs(redis.call('ZRANGEBYSCORE', KEYS[4], '-inf', now - 2 * window)) do
  redis.call('ZREM', KEYS[3], gone)
  redis.call('ZREM', KEYS[4], gone)
end
local ahead = redis.call('ZRANK', KEYS[3], ARGV[4]) or redis.call('ZCARD', KEYS[3])
local free = tonumber(ARGV[2]) - redis.call('ZCARD', KEYS[1])
if ahead < free then
  redis.call('ZADD', KEYS[1], now, ARGV[3])
  redis.call('PEXPIRE', KEYS[1], keep)
  redis.call('ZREM', KEYS[3], ARGV[4])
  redis.call('ZREM', KEYS[4], ARGV[4])
  return 0
end
redis.call('ZADD', KEYS[3], 'NX', now, ARGV[4])
redis.call('ZADD', KEYS[4], now, ARGV[4])
redis.call('PEXPIRE', KEYS[3], keep)
redis.call('PEXPIRE', KEYS[4], keep)
local leaving = redis.call('ZRANGE', KEYS[1], ahead - free, ahead - free, 'WITHSCORES')
if not leaving[2] then leaving = redis.call('ZRANGE', KEYS[1], -1, -1, 'WITHSCORES') end
if not leaving[2] then return 1 end
return math.max(tonumber(leaving[2]) + window - now, 1))";
// This process waits no more (its last waiter was cut, or fell back).
constexpr const char* leave_rest_queue = R"(
redis.call('ZREM', KEYS[1], ARGV[1])
redis.call('ZREM', KEYS[2], ARGV[1])
return 0)";
// Pauses every process for ARGV[1] ms, unless a longer pause is already on.
constexpr const char* pause_rest = R"(
if redis.call('PTTL', KEYS[1]) < tonumber(ARGV[1]) then redis.call('SET', KEYS[1], '1', 'PX', ARGV[1]) end
return 0)";

struct BudgetScripts {
  Script& take;
  Script& leave;
  Script& pause;
};

class RedisBudget final : public discord::GlobalBudget {
 public:
  RedisBudget(std::shared_ptr<Shared> shared, BudgetScripts scripts, unsigned per_second,
              std::shared_ptr<discord::GlobalBudget> own)
      : shared_(std::move(shared)),
        scripts_(scripts),
        per_second_(std::to_string(per_second)),
        own_(std::move(own)),
        strand_(asio::make_strand(shared_->redis->executor())) {}

  asio::awaitable<error_code> take_turn() override {
    // The process's own budget first: its callers keep their order and its rate while Redis is
    // out of reach.
    if (const error_code cancelled = co_await own_->take_turn()) co_return cancelled;
    if (!shared_->redis->connected()) co_return error_code{};
    // Then the bot's, in line on the strand: only the first of the line asks Redis.
    auto turn = in_line();
    co_return co_await on_strand(strand_, std::move(turn));
  }

  void pause_all(std::chrono::steady_clock::duration pause) override {
    own_->pause_all(pause);
    // No other process waits longer than the longest pause the rule allows.
    const auto ms = std::min(std::chrono::ceil<std::chrono::milliseconds>(pause),
                             std::chrono::duration_cast<std::chrono::milliseconds>(shared_->times.longest_rest_pause));
    if (ms.count() <= 0 || !shared_->redis->connected()) return;
    std::vector<std::string> keys{paused_key()}, args{millis(ms)};
    auto task = [shared = shared_, &script = scripts_.pause, keys = std::move(keys),
                 args = std::move(args)]() mutable -> asio::awaitable<void> {
      co_await shared->run(script, std::move(keys), std::move(args));
    };
    asio::co_spawn(shared_->redis->executor(), std::move(task), asio::detached);
  }

 private:
  struct Waiter {
    asio::steady_timer timer;
  };

  // On the strand, which guards the line.
  asio::awaitable<error_code> in_line() {
    co_await asio::this_coro::throw_if_cancelled(false);  // its own coroutine thread: on_strand's
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    Waiter waiter{asio::steady_timer(strand_)};
    line_.push_back(&waiter);
    const std::string window = std::to_string(std::chrono::microseconds(shared_->times.rest_window).count());
    // The longest wait a reply may ask for: a window, or the longest pause.
    const auto longest = std::chrono::duration_cast<std::chrono::microseconds>(
        std::max<Clock::duration>(shared_->times.rest_window, shared_->times.longest_rest_pause));
    bool waited = false;  // whether this process is in Redis's line now
    while (true) {
      if (line_.front() != &waiter) {
        waiter.timer.expires_at(Clock::time_point::max());
        error_code ignored;
        co_await waiter.timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      } else if (shared_->redis->connected()) {
        std::vector<std::string> keys{window_key(), paused_key(), waiting_key(), looked_key()},
            args{window, per_second_, shared_->next_mark(), shared_->mark};
        auto reply = co_await shared_->run(scripts_.take, std::move(keys), std::move(args));
        const auto wait = shared_->wait_from(reply, longest);
        if (wait && wait->count() == 0) {
          leave(waiter, false);
          co_return error_code{};
        }
        // No answer, or one the rule cannot take: the process's own budget alone paces it.
        if (!wait) {
          leave(waiter, true);
          co_return error_code{};
        }
        waited = true;
        if (cancellation.cancelled() == asio::cancellation_type::none) {
          waiter.timer.expires_after(*wait);
          error_code ignored;
          co_await waiter.timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
      } else {
        leave(waiter, waited);
        co_return error_code{};
      }
      if (cancellation.cancelled() != asio::cancellation_type::none) {
        leave(waiter, waited);
        co_return error_code(asio::error::operation_aborted);
      }
    }
  }

  // Takes `waiter` out of the line; the next one, if any, asks Redis in its turn. When none is
  // left and this process stood in Redis's line, it leaves that line too.
  void leave(Waiter& waiter, bool in_redis_line) {
    const bool was_first = line_.front() == &waiter;
    line_.erase(std::find(line_.begin(), line_.end(), &waiter));
    if (was_first && !line_.empty()) line_.front()->timer.cancel();
    if (!line_.empty() || !in_redis_line || !shared_->redis->connected()) return;
    std::vector<std::string> keys{waiting_key(), looked_key()}, args{shared_->mark};
    auto task = [shared = shared_, &script = scripts_.leave, keys = std::move(keys),
                 args = std::move(args)]() mutable -> asio::awaitable<void> {
      co_await shared->run(script, std::move(keys), std::move(args));
    };
    asio::co_spawn(shared_->redis->executor(), std::move(task), asio::detached);
  }

  std::string window_key() const { return shared_->prefix + "rest-window"; }
  std::string paused_key() const { return shared_->prefix + "rest-paused"; }
  std::string waiting_key() const { return shared_->prefix + "rest-waiting"; }
  std::string looked_key() const { return shared_->prefix + "rest-looked"; }

  std::shared_ptr<Shared> shared_;
  BudgetScripts scripts_;
  std::string per_second_;
  std::shared_ptr<discord::GlobalBudget> own_;
  asio::any_io_executor strand_;
  std::deque<Waiter*> line_;  // on the strand only
};

class RedisSessionStore final : public discord::SessionStore {
 public:
  RedisSessionStore(std::shared_ptr<Shared> shared, unsigned shard, unsigned shard_count)
      : shared_(std::move(shared)),
        key_(fmt::format("{}gateway-session-{}-of-{}", shared_->prefix, shard, shard_count)) {}

  using Loaded = boost::system::result<std::optional<discord::SavedSession>, std::string>;

  Loaded load() override {
    auto reply = shared_->noted(shared_->redis->command_blocking({"GET", key_}));
    if (reply && reply->kind == RedisReply::Kind::nil) return std::optional<discord::SavedSession>{};
    // In place: a session could be built from the text.
    if (auto failure = failed(reply, RedisReply::Kind::string))
      return Loaded(boost::system::in_place_error, std::move(*failure));
    auto session = discord::decode_saved_session(reply->text);
    if (!session) return Loaded(boost::system::in_place_error, place() + ": " + session.error());
    return std::optional<discord::SavedSession>{std::move(*session)};
  }

  boost::system::result<void, std::string> save(const discord::SavedSession& session) override {
    auto reply = shared_->noted(shared_->redis->command_blocking(
        {"SET", key_, discord::encode(session), "EX", std::to_string(shared_->times.session_kept.count())}));
    if (auto failure = failed(reply, RedisReply::Kind::status)) return std::move(*failure);
    return {};
  }

  boost::system::result<void, std::string> remove() override {
    auto reply = shared_->noted(shared_->redis->command_blocking({"DEL", key_}));
    if (auto failure = failed(reply, RedisReply::Kind::integer)) return std::move(*failure);
    return {};
  }

 private:
  std::string place() const { return fmt::format("{} at Redis {}", key_, shared_->redis->address().where()); }

  // Why `reply` is not the `expected` kind of answer, for a warn line.
  std::optional<std::string> failed(const RedisResult& reply, RedisReply::Kind expected) const {
    if (!reply) return place() + ": " + reply.error().message();
    if (reply->kind == RedisReply::Kind::error) return place() + ": " + reply->text;
    if (reply->kind != expected) return place() + ": an unexpected answer";
    shared_->answered();
    return std::nullopt;
  }

  std::shared_ptr<Shared> shared_;
  std::string key_;
};

}  // namespace

RedisCoordination::Shared::Shared()
    : take_bucket{coord::take_bucket, {}},
      take_claim{coord::take_claim, {}},
      renew_claim{coord::renew_claim, {}},
      drop_claim{coord::drop_claim, {}},
      finish_claim{coord::finish_claim, {}},
      take_rest_turn{coord::take_rest_turn, {}},
      leave_rest_queue{coord::leave_rest_queue, {}},
      pause_rest{coord::pause_rest, {}} {}

std::string key_prefix(discord::Snowflake bot) { return fmt::format("corvane:{{{}}}:", bot); }

RedisCoordination::RedisCoordination(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

asio::awaitable<boost::system::result<RedisCoordination, std::string>> RedisCoordination::start(
    std::shared_ptr<RedisConnection> redis, discord::Snowflake bot, SharedTimes times) {
  using Started = boost::system::result<RedisCoordination, std::string>;
  auto shared = std::make_shared<Shared>();
  shared->redis = std::move(redis);
  shared->prefix = key_prefix(bot);
  shared->times = times;
  std::random_device random;
  shared->mark = fmt::format("{:08x}{:08x}", random(), random());
  // Each script loaded once: a Redis that refuses them (a user without the right to run
  // scripts, say) would turn every shared rule into this process's own, silently.
  for (Script& script : shared->scripts()) {
    std::vector<std::string> load{"SCRIPT", "LOAD", script.body};
    auto reply = co_await shared->redis->command(std::move(load));
    if (!reply) co_return Started(boost::system::in_place_error, "SCRIPT LOAD: " + reply.error().message());
    if (reply->kind == RedisReply::Kind::error)
      co_return Started(boost::system::in_place_error, "SCRIPT LOAD refused: " + reply->text);
    if (reply->kind != RedisReply::Kind::string)
      co_return Started(boost::system::in_place_error, "SCRIPT LOAD: an unexpected answer");
    script.sha = reply->text;
  }
  co_return RedisCoordination(std::move(shared));
}

std::shared_ptr<discord::IdentifySlots> RedisCoordination::identify_slots(
    std::shared_ptr<discord::IdentifySlots> fallback) const {
  return std::make_shared<RedisIdentifySlots>(shared_, shared_->take_bucket, std::move(fallback));
}

std::shared_ptr<discord::GlobalBudget> RedisCoordination::budget(unsigned per_second,
                                                                std::shared_ptr<discord::GlobalBudget> own) const {
  const BudgetScripts scripts{shared_->take_rest_turn, shared_->leave_rest_queue, shared_->pause_rest};
  return std::make_shared<RedisBudget>(shared_, scripts, per_second, std::move(own));
}

std::shared_ptr<discord::MessageClaims> RedisCoordination::claims() const {
  const ClaimScripts scripts{shared_->take_claim, shared_->renew_claim, shared_->drop_claim, shared_->finish_claim};
  auto claims = std::make_shared<RedisClaims>(shared_, scripts);
  claims->watch_reconnections();
  return claims;
}

std::shared_ptr<discord::EventHandler> RedisCoordination::cuttable(std::shared_ptr<discord::EventHandler> handler) const {
  return shared_->cuts.cuttable(std::move(handler));
}

std::shared_ptr<discord::SessionStore> RedisCoordination::session_store(unsigned shard, unsigned shard_count) const {
  return std::make_shared<RedisSessionStore>(shared_, shard, shard_count);
}

asio::awaitable<void> RedisCoordination::settle(std::chrono::milliseconds bound) const {
  asio::steady_timer timer{co_await asio::this_coro::executor};
  for (const auto until = Clock::now() + bound; shared_->writes > 0 && Clock::now() < until;) {
    timer.expires_after(std::chrono::milliseconds(10));
    error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

}  // namespace corvane::coord
