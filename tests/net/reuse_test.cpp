// The idle pool's rules: when a connection may come back, when a request is sent again, and
// what the pool keeps.
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>

#include "net/idle_pool.h"
#include "net/reuse.h"

namespace corvane::net {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;
using namespace std::chrono_literals;

TEST(ReuseRuleTest, OnlyACleanlyEndedKeptAliveAnswerWithNothingAfterIt) {
  struct Case {
    AnswerEnd end;
    bool reusable;
  };
  const Case cases[] = {
      {{true, true, 0}, true},
      {{false, true, 0}, false},  // the body was not read to its end
      {{true, false, 0}, false},  // "connection: close", or HTTP/1.0
      {{true, true, 1}, false},   // bytes of something else follow the answer
      {{false, false, 7}, false},
  };
  for (const Case& k : cases)
    EXPECT_EQ(reusable(k.end), k.reusable)
        << k.end.body_complete << k.end.keep_alive << " " << k.end.unread_bytes;
}

TEST(RetryRuleTest, OnceOnAFreshConnectionWhenAPooledOneWasClosedBeforeAnyAnswerByte) {
  const error_code closed[] = {http::error::end_of_stream, asio::error::eof, asio::error::connection_reset,
                               asio::error::broken_pipe, asio::ssl::error::stream_truncated};
  const error_code not_closed[] = {boost::beast::error::timeout, asio::error::connection_refused,
                                   http::error::bad_version, asio::error::operation_aborted, error_code{}};
  for (const auto& ec : closed) {
    EXPECT_TRUE(closed_by_peer(ec)) << ec.message();
    EXPECT_TRUE(retry_on_fresh_connection({true, false, false, ec})) << ec.message();
    EXPECT_FALSE(retry_on_fresh_connection({false, false, false, ec})) << "fresh: " << ec.message();
    EXPECT_FALSE(retry_on_fresh_connection({true, true, false, ec})) << "answer begun: " << ec.message();
    EXPECT_FALSE(retry_on_fresh_connection({true, false, true, ec})) << "second attempt: " << ec.message();
    // One that must not be acted on twice goes again only when none of it went out.
    EXPECT_FALSE(retry_on_fresh_connection({true, false, false, ec, true, false})) << "sent: " << ec.message();
    EXPECT_TRUE(retry_on_fresh_connection({true, false, false, ec, false, false})) << "unsent: " << ec.message();
  }
  for (const auto& ec : not_closed) {
    EXPECT_FALSE(closed_by_peer(ec)) << ec.message();
    EXPECT_FALSE(retry_on_fresh_connection({true, false, false, ec})) << ec.message();
  }
}

// Pooled "connections" are numbers: what the pool hands out is what it was given.
using Pool = IdlePool<std::string, int>;
const auto t0 = Pool::Clock::time_point{} + 1h;
auto any = [](int&) { return true; };

std::unique_ptr<int> conn(int n) { return std::make_unique<int>(n); }
int take(Pool& pool, const std::string& key, Pool::Clock::time_point now = t0) {
  auto c = pool.take(key, now, any);
  return c ? *c : -1;
}

TEST(IdlePoolTest, NewestFirstByKeyAndNeverTwice) {
  Pool pool(PoolLimits{4, 8, 90s});
  pool.put("a", conn(1), t0);
  pool.put("b", conn(2), t0);
  pool.put("a", conn(3), t0);
  EXPECT_EQ(take(pool, "a"), 3);
  EXPECT_EQ(take(pool, "a"), 1);
  EXPECT_EQ(take(pool, "a"), -1);
  EXPECT_EQ(take(pool, "c"), -1);
  EXPECT_EQ(take(pool, "b"), 2);
  EXPECT_EQ(pool.size(), 0u);
}

TEST(IdlePoolTest, BoundsDropTheOldestOfTheKeyThenOfAll) {
  Pool pool(PoolLimits{2, 3, 90s});
  pool.put("a", conn(1), t0);
  pool.put("a", conn(2), t0);
  pool.put("a", conn(3), t0);  // drops 1: two per key
  EXPECT_EQ(pool.size(), 2u);
  pool.put("b", conn(4), t0);
  pool.put("c", conn(5), t0);  // drops 2: three in all
  EXPECT_EQ(pool.size(), 3u);
  EXPECT_EQ(take(pool, "a"), 3);
  EXPECT_EQ(take(pool, "a"), -1);
  EXPECT_EQ(take(pool, "b"), 4);
  EXPECT_EQ(take(pool, "c"), 5);

  Pool none(PoolLimits{0, 8, 90s});
  none.put("a", conn(1), t0);
  EXPECT_EQ(none.size(), 0u);
}

TEST(IdlePoolTest, ExpiredAndRefusedConnectionsAreDroppedNotHandedOut) {
  Pool pool(PoolLimits{4, 8, 90s});
  pool.put("a", conn(1), t0);
  pool.put("a", conn(2), t0 + 60s);
  EXPECT_EQ(take(pool, "a", t0 + 89s), 2);
  pool.put("a", conn(3), t0 + 89s);
  // 1 has been idle for 90 s: gone, whichever key is asked for.
  EXPECT_EQ(take(pool, "b", t0 + 90s), -1);
  EXPECT_EQ(pool.size(), 1u);

  pool.put("a", conn(4), t0 + 90s);
  // The newest is closed (the predicate says so): dropped, and the next one is tried.
  std::vector<int> asked;
  auto usable = pool.take("a", t0 + 90s, [&](int& c) {
    asked.push_back(c);
    return c != 4;
  });
  ASSERT_TRUE(usable);
  EXPECT_EQ(*usable, 3);
  EXPECT_EQ(asked, (std::vector<int>{4, 3}));
  EXPECT_EQ(pool.size(), 0u);
}

}  // namespace
}  // namespace corvane::net
