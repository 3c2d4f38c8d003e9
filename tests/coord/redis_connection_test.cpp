// The connection against a real redis-server: replies of each kind, the refusals at start, and a
// server that stops, freezes or outlives the connection.
#include "redis_fixture.h"
#include "scripted_redis.h"
#include "metrics/bot_metrics.h"
#include "support/log_capture.h"

#include <boost/asio/error.hpp>

#include <algorithm>
#include <atomic>

namespace corvane::coord {
namespace {

using Kind = RedisReply::Kind;
namespace error = boost::asio::error;

// The integer stays 0 and the elements empty, so a comparison with the result covers the whole
// reply, not just its text.
RedisReply text(Kind kind, std::string text) { return RedisReply{kind, 0, std::move(text), {}}; }

class RedisConnectionTest : public RedisTest {};

TEST_F(RedisConnectionTest, CarriesRepliesOfEveryKind) {
  auto redis = connect();
  // The length is given because the literal alone would end at the NUL. The value also holds CR
  // LF, the protocol's own line ending, so it survives only if strings are read by their announced
  // length.
  const std::string binary("a\0b\r\n", 5);
  EXPECT_EQ(run(redis->command({"SET", "k", binary})).value(), text(Kind::status, "OK"));
  EXPECT_EQ(run(redis->command({"GET", "k"})).value(), text(Kind::string, binary));
  // INCRBY counts a missing key as 0, so the reply is 0 + 41 = 41.
  EXPECT_EQ(run(redis->command({"INCRBY", "n", "41"})).value(), (RedisReply{Kind::integer, 41, {}, {}}));
  // A default-constructed reply stands for the server's nil, here and as the second element of the
  // MGET below.
  EXPECT_EQ(run(redis->command({"GET", "missing"})).value(), RedisReply{});
  // `k` holds the binary string, so the server refuses. Its refusal is a reply of kind error
  // inside a successful result; a failed result is for a lost or silent connection.
  EXPECT_EQ(run(redis->command({"INCR", "k"})).value(), text(Kind::error, "ERR value is not an integer or out of range"));
  EXPECT_EQ(run(redis->command({"MGET", "k", "missing"})).value(),
            (RedisReply{Kind::array, 0, {}, {text(Kind::string, binary), RedisReply{}}}));
  EXPECT_EQ(redis->command_blocking({"GET", "k"}).value(), text(Kind::string, binary));
}

TEST_F(RedisConnectionTest, NoServerAtStartIsAnError) {
  server_->stop();
  auto opened = run(RedisConnection::open(runtime_.executor(), options()));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "Connection refused");
}

class RedisAuthTest : public RedisTest {
 protected:
  std::vector<std::string> server_settings() const override {
    // The default user gets a password, and `bot` is enabled with a password of its own and access
    // to every key, channel and command.
    return {"--requirepass", "door", "--user", "bot", "on", ">key", "~*", "&*", "+@all"};
  }
};

TEST_F(RedisAuthTest, RefusalsAtStartSayWhyWithoutThePassword) {
  // Without a password the refusal shows up at PING; with a wrong one it already comes at AUTH,
  // with the same text for the default user and a named one.
  const struct {
    RedisAddress address;
    std::string error;
  } cases[] = {
      {address(), "PING refused: NOAUTH Authentication required."},
      {address({}, "wrong-door"), "AUTH refused: WRONGPASS invalid username-password pair or user is disabled."},
      {address("bot", "wrong-key"), "AUTH refused: WRONGPASS invalid username-password pair or user is disabled."},
  };
  for (const auto& c : cases) {
    auto opened = run(RedisConnection::open(runtime_.executor(), options(c.address)));
    ASSERT_FALSE(opened) << c.error;
    for (const char* secret : {"wrong-door", "wrong-key"}) EXPECT_EQ(opened.error().find(secret), std::string::npos);
    EXPECT_EQ(opened.error(), c.error);
  }
}

TEST_F(RedisAuthTest, AuthenticatesAsTheDefaultUserOrANamedOneInTheDatabaseNamed) {
  // Both connections write the same key, one in database 3 and one in database 0. Had the first
  // ignored its database, the second would have overwritten its value and the read from database 3
  // would not give 3.
  auto as_default = connect(address({}, "door", 3));
  auto as_bot = connect(address("bot", "key"));
  EXPECT_EQ(run(as_default->command({"SET", "x", "3"})).value().text, "OK");
  EXPECT_EQ(run(as_bot->command({"SET", "x", "0"})).value().text, "OK");
  EXPECT_EQ(server_->command({"GET", "x"}, 3, "door"), "3");
  EXPECT_EQ(server_->command({"GET", "x"}, 0, "door"), "0");
}

TEST_F(RedisConnectionTest, ALossIsSaidOnceCommandsFailAtOnceAndTheConnectionComesBack) {
  test::LogCapture log;
  auto redis = connect();
  ASSERT_TRUE(run(redis->command({"PING"})));
  EXPECT_EQ(metrics::bot().redis_up.value(), 1);
  server_->stop();
  // The loss is noticed on a worker thread some time after the server stops, so the test polls for
  // it.
  ASSERT_TRUE(eventually([&] { return !redis->connected(); }));
  EXPECT_EQ(metrics::bot().redis_up.value(), 0);
  EXPECT_EQ(run(redis->command({"PING"})).error(), error::not_connected);
  // Several attempts fail while the server is down (the pauses are at most 400 ms here).
  std::this_thread::sleep_for(1500ms);
  server_->start();
  ASSERT_TRUE(eventually([&] { return redis->connected(); }));
  EXPECT_EQ(run(redis->command({"PING"})).value().text, "PONG");
  EXPECT_EQ(metrics::bot().redis_up.value(), 1);
  const std::string where = "127.0.0.1:" + std::to_string(server_->port());
  // The failed attempts are said once, since their reason stays the same.
  EXPECT_EQ(log.records(), (std::vector<std::string>{
                               "WARN Lost the connection to Redis at " + where +
                                   ": Server closed the connection; going on with this process's own limits",
                               "WARN Could not connect to Redis again at " + where + ": Connection refused",
                               "INFO Connected to Redis again at " + where,
                           }));
}

// Attempts that keep failing for one reason are said once; a new reason is said again.
TEST_F(RedisConnectionTest, FailedAttemptsAreSaidWhenTheirReasonChanges) {
  // Made before the connection, and so destroyed after it: records written while the connection
  // closes still have somewhere to go.
  test::LogCapture log;
  // Selects the scripted answer to PING: 0 and 3 accept the connection, 1 and 2 refuse it, each
  // for a different reason.
  std::atomic<int> phase{0};
  ScriptedRedis server{[&](const std::vector<std::string>& words) -> std::string {
    if (words[0] != "PING") return "?not a reply\r\n";  // ends the connection
    switch (phase.load()) {
      case 0: return "+PONG\r\n";
      case 1: return "-LOADING Redis is loading the dataset in memory\r\n";
      case 2: return "-MASTERDOWN Link with MASTER is down\r\n";
      default: return "+PONG\r\n";
    }
  }};
  auto redis = connect(RedisAddress{"127.0.0.1", server.port()});
  // Set before the GET that breaks the connection, so that the very first new attempt is already
  // refused; in phase 0 it would succeed.
  phase = 1;
  EXPECT_FALSE(run(redis->command({"GET", "k"})));
  auto said = [&](const std::string& text) {
    return eventually([&] {
      const auto records = log.records();
      return std::any_of(records.begin(), records.end(), [&](const auto& r) { return r.find(text) != std::string::npos; });
    });
  };
  ASSERT_TRUE(said("LOADING"));
  std::this_thread::sleep_for(700ms);  // more attempts, for the same reason
  phase = 2;
  ASSERT_TRUE(said("MASTERDOWN"));
  std::this_thread::sleep_for(700ms);
  phase = 3;
  ASSERT_TRUE(eventually([&] { return redis->connected(); }));
  const std::string where = "127.0.0.1:" + std::to_string(server.port());
  const auto records = log.records();
  // One loss, one record for each of the two reasons, one recovery. A reason repeated during the
  // sleeps would raise the count, and the assertion also guards the indexing below.
  ASSERT_EQ(records.size(), 4u);
  // `rfind` from position 0 tests for a prefix; what follows the address is left open.
  EXPECT_EQ(records[0].rfind("WARN Lost the connection to Redis at " + where + ": ", 0), 0u) << records[0];
  EXPECT_EQ(records[1], "WARN Could not connect to Redis again at " + where +
                            ": PING refused: LOADING Redis is loading the dataset in memory");
  EXPECT_EQ(records[2], "WARN Could not connect to Redis again at " + where + ": PING refused: MASTERDOWN Link with MASTER is down");
  EXPECT_EQ(records[3], "INFO Connected to Redis again at " + where);
}

TEST_F(RedisConnectionTest, ASilentServerMissesTheDeadlineAndIsLeft) {
  test::LogCapture log;
  auto redis = connect();
  server_->freeze();
  // A frozen server keeps its socket open, so only the deadline can end this command. The
  // connection is dropped with it: replies are matched to commands by order, and a late one would
  // answer the wrong command.
  EXPECT_EQ(run(redis->command({"PING"})).error(), error::timed_out);
  EXPECT_FALSE(redis->connected());
  server_->thaw();
  ASSERT_TRUE(eventually([&] { return redis->connected(); }));
  EXPECT_EQ(run(redis->command({"PING"})).value().text, "PONG");
  const auto records = log.records();
  ASSERT_FALSE(records.empty());
  // Only the first record is checked, since how many attempts fail before the thaw depends on
  // timing.
  EXPECT_EQ(records.front(), "WARN Lost the connection to Redis at 127.0.0.1:" + std::to_string(server_->port()) +
                                 ": no reply within 1 s; going on with this process's own limits");
}

TEST_F(RedisConnectionTest, ClosingEndsWaitingCommandsAndConnectsNoMore) {
  test::LogCapture log;
  auto options = this->options();
  // Far longer than the 5 s allowed below, so it is the closing that ends the command and not its
  // deadline.
  options.command_timeout = 60s;
  auto opened = run(RedisConnection::open(runtime_.executor(), options));
  ASSERT_TRUE(opened);
  auto redis = std::move(*opened);
  server_->freeze();
  // Spawned with a future rather than through `run`, which leaves the test thread free to destroy
  // the connection while the command waits.
  auto waiting = boost::asio::co_spawn(runtime_.executor(), redis->command({"PING"}), boost::asio::use_future);
  // Still pending after 200 ms: the command is waiting for the frozen server when the connection
  // goes.
  ASSERT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  redis.reset();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get().error(), error::connection_reset);
  server_->thaw();
  // The server's clients: the one asking, and no connection of ours, neither left nor made again
  // after longer than the longest pause between attempts.
  auto clients = [&] {
    // CLIENT LIST gives one line for each client, so the newlines count them; the client that asks
    // is among them.
    const std::string list = server_->command({"CLIENT", "LIST"});
    return std::count(list.begin(), list.end(), '\n');
  };
  EXPECT_TRUE(eventually([&] { return clients() == 1; }));
  std::this_thread::sleep_for(600ms);
  EXPECT_EQ(clients(), 1);
  // A deliberate close is not reported as a loss.
  EXPECT_TRUE(log.records().empty());
}

TEST_F(RedisConnectionTest, AReplyPastTheBoundDropsTheConnection) {
  const struct {
    std::string reply, filler;
  } cases[] = {
      {"$100000000\r\n", std::string(4096, 'a')},  // a string far too long
      {"+", std::string(4096, 'a')},                // a line that never ends
      {"*100000\r\n", ":1\r\n"},                    // too many elements
  };
  for (const auto& c : cases) {
    // A fresh capture for each case, so that `front()` below is this case's own record.
    test::LogCapture log;
    // PONG to the first command, then the reply and 1 MiB of its filler, far past the bound here.
    ScriptedRedis hostile{[&](const std::vector<std::string>& words) {
      if (words[0] == "PING") return std::string("+PONG\r\n");
      // The filler brings the reply to at least 1,048,576 bytes, sixteen times the 65,536 allowed.
      // In the array case each element takes 4 bytes, so the 16 allowed are passed after 64 bytes
      // of filler.
      std::string reply = c.reply;
      while (reply.size() < (1u << 20)) reply += c.filler;
      return reply;
    }};
    auto options = this->options(RedisAddress{"127.0.0.1", hostile.port()});
    // Twice the 10 s limit checked below: a client that merely waited for its deadline would fail
    // both on the time and on the error code.
    options.command_timeout = 20s;
    options.max_reply_bytes = 64 << 10;
    options.max_reply_elements = 16;
    auto opened = run(RedisConnection::open(runtime_.executor(), options));
    ASSERT_TRUE(opened) << opened.error();
    const auto asked = Clock::now();
    EXPECT_EQ(run((*opened)->command({"GET", "k"})).error(), error::connection_reset) << c.reply;
    EXPECT_LT(Clock::now() - asked, 10s);
    // The command's error may reach the test before the loss is logged, so the record is awaited.
    ASSERT_TRUE(eventually([&] { return !log.records().empty(); }));
    EXPECT_EQ(log.records().front(), "WARN Lost the connection to Redis at 127.0.0.1:" + std::to_string(hostile.port()) +
                                         ": a reply of more than 65536 bytes or 16 elements; going on with this "
                                         "process's own limits");
  }
}

}  // namespace
}  // namespace corvane::coord
