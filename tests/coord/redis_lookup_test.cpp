// The Redis host's name looked up in a private network whose name server never answers: the
// attempt to connect ends at its own deadline, whatever the resolver's timeout.
#include "coord/redis_connection.h"
#include "e2e/silent_network.h"
#include "runtime/runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace corvane::coord {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The resolver tries for longer than the deadline here.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new test::SilentNetwork({}, 5));

TEST(RedisLookup, ANameServerThatNeverAnswersCostsTheConnectTimeoutOnly) {
  if (!test::SilentNetwork::problem.empty()) GTEST_SKIP() << "no private network namespace: " << test::SilentNetwork::problem;
  Runtime runtime{2};
  RedisOptions options;
  options.address = RedisAddress{"redis.silent.test", 6379};
  options.connect_timeout = 300ms;
  const auto asked = Clock::now();
  auto opened = boost::asio::co_spawn(runtime.executor(), RedisConnection::open(runtime.executor(), options),
                                      boost::asio::use_future)
                    .get();
  EXPECT_LT(Clock::now() - asked, 2s);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "no connection within 0.3 s");
}

}  // namespace
}  // namespace corvane::coord
