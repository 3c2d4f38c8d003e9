#include "coord/redis_coordination.h"

#include "discord/saved_session.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>

namespace corvane::coord {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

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

  std::string next_mark() { return mark + "-" + std::to_string(++marks_made); }
};

namespace {

using Shared = RedisCoordination::Shared;

std::string millis(std::chrono::milliseconds span) { return std::to_string(span.count()); }

bool is_integer(const RedisResult& reply) { return reply && reply->kind == RedisReply::Kind::integer; }

// Waits on `timer` for `span`; true when the caller was cancelled meanwhile.
asio::awaitable<bool> cancelled_during(asio::steady_timer& timer, Clock::duration span) {
  timer.expires_after(span);
  error_code ignored;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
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
  RedisIdentifySlots(std::shared_ptr<Shared> shared, std::shared_ptr<discord::IdentifySlots> fallback)
      : shared_(std::move(shared)), fallback_(std::move(fallback)) {}

  asio::awaitable<error_code> take(unsigned bucket) override {
    co_await asio::this_coro::throw_if_cancelled(false);
    const std::string key = shared_->prefix + "identify:" + std::to_string(bucket);
    const auto spacing = shared_->times.identify_spacing;
    asio::steady_timer timer{co_await asio::this_coro::executor};
    while (true) {
      if (!shared_->redis->connected()) co_return co_await fallback_->take(bucket);
      // Named, as every argument below: g++ 12 mishandles temporaries built inside a co_await
      // expression.
      std::vector<std::string> take{"EVAL", take_bucket, "1", key, shared_->next_mark(), millis(spacing)};
      auto reply = co_await shared_->redis->command(std::move(take));
      if (!is_integer(reply)) co_return co_await fallback_->take(bucket);
      if (reply->integer == 0) co_return error_code{};
      if (co_await cancelled_during(timer, std::chrono::milliseconds(reply->integer)))
        co_return error_code(asio::error::operation_aborted);
    }
  }

 private:
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<discord::IdentifySlots> fallback_;
};

// 1: taken (now running under ARGV[1] for ARGV[2] ms); 0: handled already; -1: running elsewhere.
constexpr const char* take_claim = R"(
local held = redis.call('GET', KEYS[1])
if not held then redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2]) return 1 end
if held == 'done' then return 0 end
return -1)";
// Renews the claim while it is still ARGV[1]'s.
constexpr const char* renew_claim = R"(
if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('PEXPIRE', KEYS[1], ARGV[2]) end
return 0)";
// Gives the claim up while it is still ARGV[1]'s.
constexpr const char* drop_claim = R"(
if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) end
return 0)";

class RedisClaims final : public discord::MessageClaims {
 public:
  explicit RedisClaims(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  asio::awaitable<bool> claim(discord::Snowflake message) override {
    co_await asio::this_coro::throw_if_cancelled(false);
    const std::string key = key_of(message);
    const std::string mark = shared_->next_mark();
    const auto& times = shared_->times;
    asio::steady_timer timer{co_await asio::this_coro::executor};
    while (true) {
      // Out of reach: the rule of a process alone, which handles what it receives.
      if (!shared_->redis->connected()) co_return true;
      std::vector<std::string> take{"EVAL", take_claim, "1", key, mark, millis(times.claim_lease)};
      auto reply = co_await shared_->redis->command(std::move(take));
      if (!is_integer(reply)) co_return true;
      if (reply->integer == 1) {
        hold(message, key, mark);
        co_return true;
      }
      if (reply->integer == 0) co_return false;
      if (co_await cancelled_during(timer, times.claim_poll)) co_return false;
    }
  }

  void finished(discord::Snowflake message) override {
    let_go(message);
    // Marked even when the claim was taken while Redis was out of reach: no process may start
    // the message again.
    write({"SET", key_of(message), "done", "EX", std::to_string(shared_->times.done_kept.count())});
  }

  void released(discord::Snowflake message) override {
    if (const auto held = let_go(message)) write({"EVAL", drop_claim, "1", key_of(message), held->mark});
  }

 private:
  // A claim this process holds, and its renewal, on the connection's strand.
  struct Held {
    Held(std::string mark, const asio::any_io_executor& strand) : mark(std::move(mark)), renewal(strand) {}
    const std::string mark;
    asio::steady_timer renewal;
    bool over = false;
  };

  std::string key_of(discord::Snowflake message) const { return shared_->prefix + "message:" + std::to_string(message); }

  void hold(discord::Snowflake message, std::string key, std::string mark) {
    auto held = std::make_shared<Held>(std::move(mark), shared_->redis->executor());
    {
      std::lock_guard lock{mutex_};
      held_[message] = held;
    }
    asio::co_spawn(shared_->redis->executor(), renew(shared_, std::move(held), std::move(key)), asio::detached);
  }

  static asio::awaitable<void> renew(std::shared_ptr<Shared> shared, std::shared_ptr<Held> held, std::string key) {
    while (!held->over) {
      held->renewal.expires_after(shared->times.claim_renewal);
      error_code ignored;
      co_await held->renewal.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      if (held->over) break;
      std::vector<std::string> renewal{"EVAL", renew_claim, "1", key, held->mark, millis(shared->times.claim_lease)};
      co_await shared->redis->command(std::move(renewal));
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

  // A claim's last write, which settle() waits for; nothing while Redis is out of reach.
  void write(std::vector<std::string> words) {
    if (!shared_->redis->connected()) return;
    ++shared_->writes;
    auto task = [shared = shared_, words = std::move(words)]() mutable -> asio::awaitable<void> {
      co_await shared->redis->command(std::move(words));
      --shared->writes;
    };
    asio::co_spawn(shared_->redis->executor(), std::move(task), asio::detached);
  }

  std::shared_ptr<Shared> shared_;
  std::mutex mutex_;
  std::map<discord::Snowflake, std::shared_ptr<Held>> held_;
};

// The bot's REST requests of the last window, one member per request scored by Redis's own clock
// in microseconds, so that the processes' clocks need not agree. A turn is taken (0) while fewer
// than ARGV[2] lie in the window of ARGV[1] µs; else the result is how long to wait: until the
// oldest leaves the window, or until the pause after a global 429 (KEYS[2]) ends.
constexpr const char* take_rest_turn = R"(
if redis.replicate_commands then redis.replicate_commands() end
local paused = redis.call('PTTL', KEYS[2])
if paused > 0 then return paused * 1000 end
local time = redis.call('TIME')
local now = tonumber(time[1]) * 1000000 + tonumber(time[2])
local window = tonumber(ARGV[1])
redis.call('ZREMRANGEBYSCORE', KEYS[1], '-inf', now - window)
if redis.call('ZCARD', KEYS[1]) < tonumber(ARGV[2]) then
  redis.call('ZADD', KEYS[1], now, ARGV[3])
  redis.call('PEXPIRE', KEYS[1], math.ceil(window / 1000))
  return 0
end
local oldest = redis.call('ZRANGE', KEYS[1], 0, 0, 'WITHSCORES')
return math.max(tonumber(oldest[2]) + window - now, 1))";
// Pauses every process for ARGV[1] ms, unless a longer pause is already on.
constexpr const char* pause_rest = R"(
if redis.call('PTTL', KEYS[1]) < tonumber(ARGV[1]) then redis.call('SET', KEYS[1], '1', 'PX', ARGV[1]) end
return 0)";

class RedisBudget final : public discord::GlobalBudget {
 public:
  RedisBudget(std::shared_ptr<Shared> shared, unsigned per_second, std::shared_ptr<discord::GlobalBudget> own)
      : shared_(std::move(shared)), per_second_(std::to_string(per_second)), own_(std::move(own)) {}

  asio::awaitable<error_code> take_turn() override {
    // The process's own budget first: its callers keep their order and its rate while Redis is
    // out of reach.
    if (const error_code cancelled = co_await own_->take_turn()) co_return cancelled;
    const std::string window = std::to_string(std::chrono::microseconds(shared_->times.rest_window).count());
    asio::steady_timer timer{co_await asio::this_coro::executor};
    while (shared_->redis->connected()) {
      std::vector<std::string> take{"EVAL", take_rest_turn, "2", window_key(), paused_key(), window, per_second_,
                                    shared_->next_mark()};
      auto reply = co_await shared_->redis->command(std::move(take));
      if (!is_integer(reply) || reply->integer == 0) break;
      if (co_await cancelled_during(timer, std::chrono::microseconds(reply->integer)))
        co_return error_code(asio::error::operation_aborted);
    }
    co_return error_code{};
  }

  void pause_all(std::chrono::steady_clock::duration pause) override {
    own_->pause_all(pause);
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(pause);
    if (ms.count() <= 0 || !shared_->redis->connected()) return;
    auto task = [shared = shared_, words = std::vector<std::string>{"EVAL", pause_rest, "1", paused_key(),
                                                                    millis(ms)}]() mutable -> asio::awaitable<void> {
      co_await shared->redis->command(std::move(words));
    };
    asio::co_spawn(shared_->redis->executor(), std::move(task), asio::detached);
  }

 private:
  std::string window_key() const { return shared_->prefix + "rest-window"; }
  std::string paused_key() const { return shared_->prefix + "rest-paused"; }

  std::shared_ptr<Shared> shared_;
  std::string per_second_;
  std::shared_ptr<discord::GlobalBudget> own_;
};

class RedisSessionStore final : public discord::SessionStore {
 public:
  RedisSessionStore(std::shared_ptr<Shared> shared, unsigned shard, unsigned shard_count)
      : shared_(std::move(shared)),
        key_(fmt::format("{}gateway-session-{}-of-{}", shared_->prefix, shard, shard_count)) {}

  using Loaded = boost::system::result<std::optional<discord::SavedSession>, std::string>;

  Loaded load() override {
    auto reply = shared_->redis->command_blocking({"GET", key_});
    if (reply && reply->kind == RedisReply::Kind::nil) return std::optional<discord::SavedSession>{};
    // In place: a session could be built from the text.
    if (auto failure = failed(reply, RedisReply::Kind::string))
      return Loaded(boost::system::in_place_error, std::move(*failure));
    auto session = discord::decode_saved_session(reply->text);
    if (!session) return Loaded(boost::system::in_place_error, place() + ": " + session.error());
    return std::optional<discord::SavedSession>{std::move(*session)};
  }

  boost::system::result<void, std::string> save(const discord::SavedSession& session) override {
    auto reply = shared_->redis->command_blocking(
        {"SET", key_, discord::encode(session), "EX", std::to_string(shared_->times.session_kept.count())});
    if (auto failure = failed(reply, RedisReply::Kind::status)) return std::move(*failure);
    return {};
  }

  boost::system::result<void, std::string> remove() override {
    auto reply = shared_->redis->command_blocking({"DEL", key_});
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
    return std::nullopt;
  }

  std::shared_ptr<Shared> shared_;
  std::string key_;
};

}  // namespace

std::string key_prefix(discord::Snowflake bot) { return fmt::format("corvane:{{{}}}:", bot); }

RedisCoordination::RedisCoordination(std::shared_ptr<RedisConnection> redis, discord::Snowflake bot, SharedTimes times)
    : shared_(std::make_shared<Shared>()) {
  shared_->redis = std::move(redis);
  shared_->prefix = key_prefix(bot);
  shared_->times = times;
  std::random_device random;
  shared_->mark = fmt::format("{:08x}{:08x}", random(), random());
}

std::shared_ptr<discord::IdentifySlots> RedisCoordination::identify_slots(
    std::shared_ptr<discord::IdentifySlots> fallback) const {
  return std::make_shared<RedisIdentifySlots>(shared_, std::move(fallback));
}

std::shared_ptr<discord::GlobalBudget> RedisCoordination::budget(unsigned per_second,
                                                                std::shared_ptr<discord::GlobalBudget> own) const {
  return std::make_shared<RedisBudget>(shared_, per_second, std::move(own));
}

std::shared_ptr<discord::MessageClaims> RedisCoordination::claims() const { return std::make_shared<RedisClaims>(shared_); }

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
