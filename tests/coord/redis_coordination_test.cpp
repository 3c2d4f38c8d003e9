// The shared rules over a real redis-server, each between two connections standing for two
// processes of one bot: identify turns, the global REST budget, message claims and saved
// sessions, and what each does while Redis is out of reach.
#include "coord/redis_coordination.h"
#include "metrics/bot_metrics.h"
#include "redis_fixture.h"
#include "scripted_redis.h"
#include "support/log_capture.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>

namespace corvane::coord {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

constexpr discord::Snowflake bot = 42;
constexpr discord::Snowflake message = 1001;
const std::string message_key = "corvane:{42}:message:1001";

// The process's own identify turns, counted: what the shared ones fall back to.
class CountedSlots final : public discord::IdentifySlots {
 public:
  asio::awaitable<error_code> take(unsigned) override {
    ++taken;
    co_return error_code{};
  }
  std::atomic<int> taken{0};
};

class RedisCoordinationTest : public RedisTest {
 protected:
  // One process of the bot: its connection and what it shares through it.
  struct Process {
    std::shared_ptr<RedisConnection> redis;
    RedisCoordination shared;
  };

  Process process(SharedTimes times = short_times()) {
    auto redis = connect();
    auto shared = started(redis, times);
    if (!shared) throw std::runtime_error(shared.error());
    return Process{redis, std::move(*shared)};
  }

  // RedisCoordination::start, run on the runtime.
  boost::system::result<RedisCoordination, std::string> started(std::shared_ptr<RedisConnection> redis,
                                                                SharedTimes times) {
    using Started = std::optional<boost::system::result<RedisCoordination, std::string>>;
    auto starting = [redis, times]() -> asio::awaitable<Started> {
      co_return co_await RedisCoordination::start(redis, bot, times);
    };
    return std::move(*run(starting()));
  }

  static SharedTimes short_times() {
    SharedTimes times;
    times.identify_spacing = 1s;
    times.claim_lease = 600ms;
    times.claim_renewal = 200ms;
    times.claim_poll = 50ms;
    return times;
  }

  // Starts `task` on the runtime; its result comes later.
  template <class T>
  std::future<T> start(asio::awaitable<T> task) {
    return asio::co_spawn(runtime_.executor(), std::move(task), asio::use_future);
  }
  // The same, cancelled (terminally) when `signal` is emitted.
  template <class T>
  std::future<T> start(asio::awaitable<T> task, asio::cancellation_signal& signal) {
    return asio::co_spawn(runtime_.executor(), std::move(task),
                          asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  }
  void cancel(asio::cancellation_signal& signal) {
    // Emitted on the runtime, as the task's own steps run there.
    auto done = asio::co_spawn(
        runtime_.executor(),
        [&signal]() -> asio::awaitable<void> {
          signal.emit(asio::cancellation_type::terminal);
          co_return;
        },
        asio::use_future);
    done.get();
  }
  std::string get(const std::string& key) const { return server_->command({"GET", key}); }
  long long pttl(const std::string& key) const { return std::stoll(server_->command({"PTTL", key})); }
};

TEST_F(RedisCoordinationTest, ProcessesIdentifyInABucketASpacingApart) {
  auto one = process(), two = process();
  auto fallback = std::make_shared<CountedSlots>();
  auto slots_one = one.shared.identify_slots(fallback), slots_two = two.shared.identify_slots(fallback);
  // Two turns each, asked at once.
  std::mutex mutex;
  std::vector<Clock::time_point> turns;
  auto take_twice = [&](std::shared_ptr<discord::IdentifySlots> slots) -> asio::awaitable<void> {
    for (int i = 0; i < 2; ++i) {
      EXPECT_FALSE(co_await slots->take(0));
      std::lock_guard lock{mutex};
      turns.push_back(Clock::now());
    }
  };
  auto first = start(take_twice(slots_one)), second = start(take_twice(slots_two));
  // Meanwhile another bucket is free.
  const auto asked = Clock::now();
  EXPECT_FALSE(run(slots_two->take(1)));
  EXPECT_LT(Clock::now() - asked, 500ms);
  first.get();
  second.get();
  std::sort(turns.begin(), turns.end());
  ASSERT_EQ(turns.size(), 4u);
  // Redis counts the spacing in whole milliseconds by its own clock.
  for (std::size_t i = 1; i < turns.size(); ++i) EXPECT_GE(turns[i] - turns[i - 1], 1s - 5ms) << i;
  EXPECT_EQ(fallback->taken, 0);
  EXPECT_LE(pttl("corvane:{42}:identify:0"), 1000);
}

TEST_F(RedisCoordinationTest, AWaitForABucketCancelledTakesNothing) {
  auto one = process(), two = process();
  auto fallback = std::make_shared<CountedSlots>();
  auto slots_one = one.shared.identify_slots(fallback), slots_two = two.shared.identify_slots(fallback);
  ASSERT_FALSE(run(slots_one->take(0)));
  asio::cancellation_signal signal;
  auto waiting = start(slots_two->take(0), signal);
  ASSERT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  cancel(signal);
  ASSERT_EQ(waiting.wait_for(1s), std::future_status::ready);
  EXPECT_EQ(waiting.get(), asio::error::operation_aborted);
  // The first turn's key expires, and nobody sets it again.
  EXPECT_TRUE(eventually([&] { return get("corvane:{42}:identify:0") == "(nil)"; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(get("corvane:{42}:identify:0"), "(nil)");
}

// Two processes, each of which alone would send at the rate: together they keep to it in every
// second, and neither waits for nothing.
TEST_F(RedisCoordinationTest, TwoProcessesShareTheGlobalRate) {
  constexpr unsigned rate = 10;
  auto one = process(), two = process();
  auto budget_one = one.shared.budget(rate, discord::in_process_budget(rate));
  auto budget_two = two.shared.budget(rate, discord::in_process_budget(rate));
  std::mutex mutex;
  std::vector<Clock::time_point> turns;
  auto take = [&](std::shared_ptr<discord::GlobalBudget> budget) -> asio::awaitable<void> {
    for (unsigned i = 0; i < 2 * rate; ++i) {
      EXPECT_FALSE(co_await budget->take_turn());
      std::lock_guard lock{mutex};
      turns.push_back(Clock::now());
    }
  };
  auto first = start(take(budget_one)), second = start(take(budget_two));
  first.get();
  second.get();
  std::sort(turns.begin(), turns.end());
  ASSERT_EQ(turns.size(), 4 * rate);
  // Any `rate` + 1 turns in a row span more than a second.
  for (std::size_t i = rate; i < turns.size(); ++i) EXPECT_GT(turns[i] - turns[i - rate], 1s) << i;
  // 40 turns at 10 in 1.05 s: the last comes soon after 3 windows, not after a wait of its own.
  EXPECT_LT(turns.back() - turns.front(), 6s);
}

TEST_F(RedisCoordinationTest, AGlobal429PausesEveryProcess) {
  auto one = process(), two = process();
  auto budget_one = one.shared.budget(50, discord::in_process_budget(50));
  auto budget_two = two.shared.budget(50, discord::in_process_budget(50));
  budget_one->pause_all(800ms);
  ASSERT_TRUE(eventually([&] { return pttl("corvane:{42}:rest-paused") > 0; }));
  // A shorter pause does not cut the longer one short.
  budget_two->pause_all(10ms);
  const auto asked = Clock::now();
  EXPECT_FALSE(run(budget_two->take_turn()));
  EXPECT_GE(Clock::now() - asked, 600ms);
}

TEST_F(RedisCoordinationTest, OneOfTwoClaimantsHandlesAMessageAndTheOtherSkipsItOnceDone) {
  auto one = process(), two = process();
  auto claims_one = one.shared.claims(), claims_two = two.shared.claims();
  auto a = start(claims_one->claim(message)), b = start(claims_two->claim(message));
  // One has it at once; the other waits while the handling runs, for longer than a lease: the
  // claim is renewed meanwhile.
  std::future<bool>* holder = nullptr;
  ASSERT_TRUE(eventually([&] {
    if (a.wait_for(0s) == std::future_status::ready) holder = &a;
    if (b.wait_for(0s) == std::future_status::ready) holder = &b;
    return holder != nullptr;
  }));
  std::future<bool>& waiter = holder == &a ? b : a;
  EXPECT_TRUE(holder->get());
  EXPECT_EQ(waiter.wait_for(1500ms), std::future_status::timeout);
  (holder == &a ? claims_one : claims_two)->finished(message);
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(waiter.get());
  EXPECT_EQ(get(message_key), "done");
  EXPECT_GT(pttl(message_key), 590'000);
}

TEST_F(RedisCoordinationTest, AFinishedMessageIsNeverClaimedAgain) {
  auto one = process(), two = process();
  auto claims_one = one.shared.claims(), claims_two = two.shared.claims();
  ASSERT_TRUE(run(claims_one->claim(message)));
  claims_one->finished(message);
  // Once settled, the mark is there: no later claim can slip in before it.
  run(one.shared.settle(5s));
  EXPECT_EQ(get(message_key), "done");
  EXPECT_FALSE(run(claims_two->claim(message)));
  EXPECT_FALSE(run(claims_one->claim(message)));
}

TEST_F(RedisCoordinationTest, AMessageCutByAStopIsTakenByTheNextClaimantAtOnce) {
  // A lease far longer than the wait allowed: the claim must go when it is released.
  auto times = short_times();
  times.claim_lease = 20s;
  auto one = process(times), two = process(times);
  auto claims_one = one.shared.claims(), claims_two = two.shared.claims();
  ASSERT_TRUE(run(claims_one->claim(message)));
  auto b = start(claims_two->claim(message));
  ASSERT_EQ(b.wait_for(200ms), std::future_status::timeout);
  claims_one->released(message);
  ASSERT_EQ(b.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(b.get());
  EXPECT_NE(get(message_key), "done");
  EXPECT_NE(get(message_key), "(nil)");
  claims_two->finished(message);
}

TEST_F(RedisCoordinationTest, AMessageOfAProcessThatDiedIsTakenWhenItsLeaseRunsOut) {
  auto one = process();
  // What a process that died in the middle of a handling leaves behind.
  server_->command({"SET", message_key, "0123456789abcdef-1", "PX", "800"});
  auto claims = one.shared.claims();
  auto a = start(claims->claim(message));
  EXPECT_EQ(a.wait_for(400ms), std::future_status::timeout);
  ASSERT_EQ(a.wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(a.get());
  claims->finished(message);
}

TEST_F(RedisCoordinationTest, AClaimantCutWhileItWaitsTakesNothing) {
  auto one = process(), two = process();
  auto claims_one = one.shared.claims(), claims_two = two.shared.claims();
  ASSERT_TRUE(run(claims_one->claim(message)));
  asio::cancellation_signal signal;
  auto b = start(claims_two->claim(message), signal);
  ASSERT_EQ(b.wait_for(200ms), std::future_status::timeout);
  cancel(signal);
  ASSERT_EQ(b.wait_for(2s), std::future_status::ready);
  EXPECT_FALSE(b.get());
  claims_one->released(message);
  run(one.shared.settle(5s));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(get(message_key), "(nil)");
}

TEST_F(RedisCoordinationTest, OutOfReachEachProcessGoesOnByItsOwnRules) {
  auto one = process();
  auto fallback = std::make_shared<CountedSlots>();
  auto slots = one.shared.identify_slots(fallback);
  auto claims = one.shared.claims();
  auto store = one.shared.session_store(0, 1);
  auto budget = one.shared.budget(1000, discord::in_process_budget(1000));
  server_->stop();
  ASSERT_TRUE(eventually([&] { return !one.redis->connected(); }));
  EXPECT_FALSE(run(slots->take(0)));
  EXPECT_FALSE(run(slots->take(0)));
  EXPECT_EQ(fallback->taken, 2);
  EXPECT_TRUE(run(claims->claim(message)));
  claims->finished(message);
  EXPECT_FALSE(run(budget->take_turn()));
  budget->pause_all(10s);  // nowhere to say it: this process's rate limiter alone waits
  const std::string place = "corvane:{42}:gateway-session-0-of-1 at Redis 127.0.0.1:" + std::to_string(server_->port());
  EXPECT_EQ(store->load().error(), place + ": Transport endpoint is not connected");
  // Back: the shared rules again.
  server_->start();
  ASSERT_TRUE(eventually([&] { return one.redis->connected(); }));
  EXPECT_FALSE(run(slots->take(0)));
  EXPECT_EQ(fallback->taken, 2);
  EXPECT_TRUE(run(claims->claim(message + 1)));
  claims->finished(message + 1);
  EXPECT_FALSE(run(budget->take_turn()));
  EXPECT_EQ(server_->command({"ZCARD", "corvane:{42}:rest-window"}), "1");
}

TEST_F(RedisCoordinationTest, SavedSessionsExpireAndSayWhatIsWrong) {
  auto one = process(), two = process();
  auto store = one.shared.session_store(2, 4), other = two.shared.session_store(2, 4);
  const std::string key = "corvane:{42}:gateway-session-2-of-4";
  const auto nothing = store->load();
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, std::nullopt);
  const discord::SavedSession saved{"session", 42, "wss://resume.example", discord::ApiVersion::v10,
                                    std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'000)),
                                    {7, 9}};
  ASSERT_TRUE(store->save(saved));
  const auto loaded = other->load();  // another process, on another machine
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, saved);
  EXPECT_EQ(get(key), discord::encode(saved));
  EXPECT_GT(pttl(key), 590'000);
  EXPECT_LE(pttl(key), 600'000);
  server_->command({"SET", key, "not a session"});
  const auto broken = other->load();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().rfind(key + " at Redis 127.0.0.1:" + std::to_string(server_->port()) + ": ", 0), 0u)
      << broken.error();
  ASSERT_TRUE(store->remove());
  EXPECT_EQ(get(key), "(nil)");
  EXPECT_TRUE(store->remove());  // nothing there: still done
}

// A step after the shared rules' own waits still ends at the caller's cut: Asio keeps
// throw_if_cancelled for the whole coroutine thread, so a rule that switched it off for its wait
// would leave the handling running past a stop.
TEST_F(RedisCoordinationTest, ACallerCutAfterARuleStillEndsAtItsNextStep) {
  auto one = process();
  auto claims = one.shared.claims();
  auto slots = one.shared.identify_slots(std::make_shared<CountedSlots>());
  const std::function<asio::awaitable<void>()> rules[] = {
      [&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await claims->claim(message)); },
      [&]() -> asio::awaitable<void> { EXPECT_FALSE(co_await slots->take(3)); },
  };
  for (const auto& rule : rules) {
    std::atomic<bool> waiting{false};
    auto caller = [&]() -> asio::awaitable<bool> {
      co_await rule();
      asio::steady_timer timer{co_await asio::this_coro::executor, 10s};
      error_code ignored;
      waiting = true;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      timer.expires_after(0s);
      try {
        co_await timer.async_wait(asio::use_awaitable);
      } catch (const boost::system::system_error& e) {
        co_return e.code() == asio::error::operation_aborted;
      }
      co_return false;
    };
    asio::cancellation_signal signal;
    auto cut = start(caller(), signal);
    ASSERT_TRUE(eventually([&] { return waiting.load(); }));
    cancel(signal);
    ASSERT_EQ(cut.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(cut.get());
  }
  claims->released(message);
}

class RedisScriptRightsTest : public RedisCoordinationTest {
 protected:
  std::vector<std::string> server_settings() const override {
    return {"--user", "default", "on", "nopass", "~*", "&*", "+@all", "-@scripting"};
  }
};

TEST_F(RedisScriptRightsTest, ARedisThatRefusesTheScriptsEndsTheStartWithItsReason) {
  auto redis = connect();
  auto start = started(redis, short_times());
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().rfind("SCRIPT LOAD refused: NOPERM ", 0), 0u) << start.error();
}

// While running, an error reply is counted and said once per run of them; a claim then handles
// its message, as with Redis out of reach.
TEST_F(RedisCoordinationTest, ErrorRepliesAreSaidOncePerRunAndTheClaimHandlesTheMessage) {
  test::LogCapture log;
  auto one = process();
  auto claims = one.shared.claims();
  const auto errors_before = metrics::bot().redis_error_replies.value();
  // Keys of the wrong type make the claim's script fail.
  for (discord::Snowflake broken : {message, message + 1, message + 3})
    server_->command({"HSET", "corvane:{42}:message:" + std::to_string(broken), "f", "v"});
  EXPECT_TRUE(run(claims->claim(message)));
  EXPECT_TRUE(run(claims->claim(message + 1)));
  EXPECT_TRUE(run(claims->claim(message + 2)));  // answered: the run ends
  EXPECT_TRUE(run(claims->claim(message + 3)));
  EXPECT_EQ(metrics::bot().redis_error_replies.value() - errors_before, 3u);
  const auto records = log.records();
  ASSERT_EQ(records.size(), 2u);
  for (const auto& record : records) {
    EXPECT_EQ(record.rfind("WARN Redis at 127.0.0.1:" + std::to_string(server_->port()) +
                               " answered a shared rule with WRONGTYPE Operation against a key holding the wrong kind of value",
                           0),
              0u)
        << record;
    EXPECT_NE(record.find("; going on with this process's own rules until it answers again"), std::string::npos);
  }
  claims->released(message + 2);
}

TEST_F(RedisCoordinationTest, RulesGoOnWhenRedisHasLostTheScripts) {
  auto one = process();
  auto claims = one.shared.claims();
  const auto errors_before = metrics::bot().redis_error_replies.value();
  server_->command({"SCRIPT", "FLUSH"});
  ASSERT_TRUE(run(claims->claim(message)));
  EXPECT_NE(get(message_key), "(nil)");  // sent whole, the script ran
  EXPECT_EQ(metrics::bot().redis_error_replies.value(), errors_before);
  claims->released(message);
}

// What the renewals find, and what the handling then does.
class ClaimRenewalTest : public RedisCoordinationTest {
 protected:
  // A handling of `message` that claims it, then waits until it is cut or `finish` is set.
  class Handling final : public discord::EventHandler {
   public:
    explicit Handling(std::shared_ptr<discord::MessageClaims> claims) : claims_(std::move(claims)) {}
    asio::awaitable<void> message(discord::Context, discord::Message request) override {
      claimed = co_await claims_->claim(request.id);
      asio::steady_timer timer{co_await asio::this_coro::executor, 20s};
      error_code ended;
      co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ended));
      cut = ended == asio::error::operation_aborted;
      claims_->released(request.id);
    }
    std::atomic<bool> claimed{false}, cut{false};

   private:
    std::shared_ptr<discord::MessageClaims> claims_;
  };

  // Hands `message` on as the client does, `handler` held until the handling ends.
  static asio::awaitable<void> deliver(std::shared_ptr<discord::EventHandler> handler) {
    // Named: g++ 12 mishandles temporaries built inside a co_await expression.
    discord::Message request{message, 7, ".p"};
    auto handling = handler->message(discord::Context{}, std::move(request));
    co_await std::move(handling);
  }
  std::future<void> handle(std::shared_ptr<discord::EventHandler> handler, asio::cancellation_signal& signal) {
    return start(deliver(std::move(handler)), signal);
  }
};

TEST_F(ClaimRenewalTest, AClaimThatAnotherProcessHoldsCutsTheHandlingAndIsLeftToIt) {
  test::LogCapture log;
  auto one = process();
  auto claims = one.shared.claims();
  auto handling = std::make_shared<Handling>(claims);
  const auto taken_before = metrics::bot().claim_renewals_failed[metrics::ClaimRenewal::taken].value();
  asio::cancellation_signal signal;
  auto running = handle(one.shared.cuttable(handling), signal);
  ASSERT_TRUE(eventually([&] { return handling->claimed.load(); }));
  // Its lease lapsed unseen (a pause of the process, say), and another process took it.
  server_->command({"SET", message_key, "another-process-1", "PX", "5000"});
  ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
  running.get();
  EXPECT_TRUE(handling->cut);
  EXPECT_EQ(metrics::bot().claim_renewals_failed[metrics::ClaimRenewal::taken].value() - taken_before, 1u);
  // The end of the handling leaves the other's claim alone, "done" included.
  claims->finished(message);
  run(one.shared.settle(5s));
  EXPECT_EQ(get(message_key), "another-process-1");
  EXPECT_EQ(log.records(), std::vector<std::string>{
                               "WARN Another process holds the claim on message 1001: its handling here is cut"});
}

TEST_F(ClaimRenewalTest, ALapsedClaimThatNobodyTookIsHeldAgain) {
  test::LogCapture log;
  auto one = process();
  auto claims = one.shared.claims();
  const auto lapsed_before = metrics::bot().claim_renewals_failed[metrics::ClaimRenewal::lapsed].value();
  ASSERT_TRUE(run(claims->claim(message)));
  const std::string mark = get(message_key);
  server_->command({"DEL", message_key});
  ASSERT_TRUE(eventually([&] { return get(message_key) == mark; }));
  EXPECT_EQ(metrics::bot().claim_renewals_failed[metrics::ClaimRenewal::lapsed].value() - lapsed_before, 1u);
  EXPECT_EQ(log.records(),
            std::vector<std::string>{"WARN The claim on message 1001 had lapsed before its renewal; it is held again"});
  claims->finished(message);
  run(one.shared.settle(5s));
  EXPECT_EQ(get(message_key), "done");
}

// A stop's cut still reaches a handling through the wrapper, and a handling the claims never cut
// runs to its end.
TEST_F(ClaimRenewalTest, TheClientsCutPassesThroughTheWrapper) {
  auto one = process();
  auto claims = one.shared.claims();
  auto handling = std::make_shared<Handling>(claims);
  asio::cancellation_signal signal;
  auto running = handle(one.shared.cuttable(handling), signal);
  ASSERT_TRUE(eventually([&] { return handling->claimed.load(); }));
  // Renewed meanwhile, for longer than a lease.
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(running.wait_for(0s), std::future_status::timeout);
  cancel(signal);
  ASSERT_EQ(running.wait_for(5s), std::future_status::ready);
  running.get();
  EXPECT_TRUE(handling->cut);
  run(one.shared.settle(5s));
  EXPECT_EQ(get(message_key), "(nil)");  // released
}

TEST_F(RedisCoordinationTest, ADoneMarkWaitsForRedisToComeBack) {
  auto one = process();
  auto claims = one.shared.claims();
  ASSERT_TRUE(run(claims->claim(message)));
  server_->stop();
  ASSERT_TRUE(eventually([&] { return !one.redis->connected(); }));
  claims->finished(message);
  server_->start();
  ASSERT_TRUE(eventually([&] { return get(message_key) == "done"; }));
  EXPECT_GT(pttl(message_key), 590'000);
  EXPECT_LE(pttl(message_key), 600'000);
}

// A Redis that names a wait longer than the rule allows is asked again within the rule's bound.
TEST_F(RedisCoordinationTest, AWaitFromAReplyIsHeldToTheRulesBound) {
  auto one = process();
  auto slots = one.shared.identify_slots(std::make_shared<CountedSlots>());
  server_->command({"SET", "corvane:{42}:identify:0", "x", "PX", "100000000"});
  auto taking = start(slots->take(0));
  ASSERT_EQ(taking.wait_for(300ms), std::future_status::timeout);
  server_->command({"DEL", "corvane:{42}:identify:0"});
  // The spacing is 1 s here.
  ASSERT_EQ(taking.wait_for(3s), std::future_status::ready);
  EXPECT_FALSE(taking.get());
}

// Under saturation a process that asks late still gets the bot's turns in its order: behind the
// one that waited first, not behind every caller of a process that asks more often.
TEST_F(RedisCoordinationTest, ProcessesGetTheBotsTurnsInTheOrderTheyBeganToWait) {
  constexpr unsigned rate = 5;
  auto one = process(), two = process();
  // The first process alone would send at a far higher rate: many of its callers want a turn.
  auto budget_one = one.shared.budget(rate, discord::in_process_budget(1000));
  auto budget_two = two.shared.budget(rate, discord::in_process_budget(1000));
  std::mutex mutex;
  std::vector<int> order;  // who got each turn: 1 or 2
  auto take = [&](std::shared_ptr<discord::GlobalBudget> budget, int who) -> asio::awaitable<void> {
    EXPECT_FALSE(co_await budget->take_turn());
    std::lock_guard lock{mutex};
    order.push_back(who);
  };
  std::vector<std::future<void>> turns;
  for (unsigned i = 0; i < 4 * rate; ++i) turns.push_back(start(take(budget_one, 1)));
  // The window is full, and the first process waits for the next turn.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock{mutex};
    return order.size() == rate;
  }));
  ASSERT_TRUE(eventually([&] { return server_->command({"ZCARD", "corvane:{42}:rest-waiting"}) == "1"; }));
  turns.push_back(start(take(budget_two, 2)));
  ASSERT_TRUE(eventually([&] { return server_->command({"ZCARD", "corvane:{42}:rest-waiting"}) == "2"; }));
  for (auto& turn : turns) turn.get();
  // The first process's waiter goes first, then the second's: the first process's later callers
  // take a place of the next window only while one is left for it, so it has one of that window.
  const auto second = std::find(order.begin(), order.end(), 2) - order.begin();
  EXPECT_GE(second, static_cast<long>(rate));
  EXPECT_LT(second, static_cast<long>(2 * rate));
}

// A process that began to wait earlier is ahead in the bot's line, even when a later one asks
// first once a place frees: here another process waits, and the window has one place left.
TEST_F(RedisCoordinationTest, AProcessThatBeganToWaitEarlierIsAhead) {
  auto one = process();
  auto budget = one.shared.budget(2, discord::in_process_budget(2));
  const std::string now = server_->command({"EVAL", "local t = redis.call('TIME') return t[1] * 1000000 + t[2]", "0"});
  server_->command({"ZADD", "corvane:{42}:rest-window", now, "a-turn"});
  server_->command({"ZADD", "corvane:{42}:rest-waiting", "1", "another-process"});
  server_->command({"ZADD", "corvane:{42}:rest-looked", now, "another-process"});
  auto taking = start(budget->take_turn());
  EXPECT_EQ(taking.wait_for(500ms), std::future_status::timeout);
  // This process is in line behind the other.
  EXPECT_EQ(server_->command({"ZRANGE", "corvane:{42}:rest-waiting", "0", "-1"}).rfind("another-process,", 0), 0u);
  // Once the window's turn has left it, there is a place for both.
  ASSERT_EQ(taking.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(taking.get());
}

// A server that names a negative wait: an answer no rule can take. Counted and said; the turn
// then comes from the process's own rule.
TEST_F(RedisCoordinationTest, ANegativeWaitIsAnErrorAndTheProcesssOwnRuleDecides) {
  test::LogCapture log;
  ScriptedRedis broken{[](const std::vector<std::string>& words) -> std::string {
    if (words[0] == "PING") return "+PONG\r\n";
    if (words[0] == "SCRIPT") return "$40\r\n" + std::string(40, 'f') + "\r\n";
    return ":-5\r\n";
  }};
  auto redis = connect(RedisAddress{"127.0.0.1", broken.port()});
  auto shared = started(redis, short_times());
  ASSERT_TRUE(shared) << shared.error();
  auto fallback = std::make_shared<CountedSlots>();
  auto slots = shared->identify_slots(fallback);
  auto budget = shared->budget(5, discord::in_process_budget(5));
  const auto errors_before = metrics::bot().redis_error_replies.value();
  EXPECT_FALSE(run(slots->take(0)));
  EXPECT_EQ(fallback->taken, 1);
  EXPECT_FALSE(run(budget->take_turn()));
  const auto records = log.records();
  log.restore();
  EXPECT_EQ(metrics::bot().redis_error_replies.value() - errors_before, 2u);
  EXPECT_EQ(records, std::vector<std::string>{"WARN Redis at 127.0.0.1:" + std::to_string(broken.port()) +
                                                    " answered a shared rule with a negative wait (-5); going on with "
                                                    "this process's own rules until it answers again"});
}

}  // namespace
}  // namespace corvane::coord
