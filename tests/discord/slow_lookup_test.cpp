// Discord's hosts behind a name server that never answers, in a private network: a REST request,
// and the gateway's connection, end at their own deadline instead of waiting for the resolver.
#include "discord/client.h"
#include "e2e/silent_network.h"
#include "net_fixture.h"

#include <boost/beast/core/error.hpp>

#include <thread>

namespace corvane::discord {
namespace {

using test::SilentNetwork;

// The resolver tries for longer than any deadline or bound here.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new SilentNetwork({}, 5));

class SlowLookup : public DiscordNet {
 protected:
  void SetUp() override {
    if (!SilentNetwork::problem.empty()) GTEST_SKIP() << "no private network namespace: " << SilentNetwork::problem;
    DiscordNet::SetUp();
  }

  // Waits until the name server has been asked more than `seen` queries.
  static bool asked_beyond(std::size_t seen) {
    for (int i = 0; i < 500; ++i) {
      if (SilentNetwork::name_server->queries() > seen) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
};

// A request slot is held no longer than the request's deadline.
TEST_F(SlowLookup, ARestRequestEndsAtItsDeadline) {
  RestEndpoint slow = endpoint(300ms);
  slow.host = "discord.test";  // not in the hosts file
  auto rest = make_rest("Bot t", slow);
  const auto typing = run(rest->broadcast_typing(1), 3s);
  ASSERT_FALSE(typing);
  EXPECT_EQ(typing.error().causes, std::vector<std::string>{boost::system::error_code(boost::beast::error::timeout).message()});
  EXPECT_TRUE(fake_->requests().empty());
}

// The shard's connection attempt ends at the gateway's deadline, so a shutdown is not held up by
// the resolver.
TEST_F(SlowLookup, TheGatewayConnectionEndsAtItsDeadline) {
  auto options = fake_options();
  options.gateway_url = "wss://gateway.test";  // not in the hosts file
  fake_ = std::make_unique<test::FakeDiscord>(options);
  ClientOptions client_options;
  client_options.rest = endpoint();
  client_options.gateway_timeout = 300ms;
  client_options.reconnect_min_pause = 10ms;
  client_options.reconnect_max_pause = 100ms;
  auto built = run(Client::build("t", std::make_shared<EventHandler>(), client_options));
  ASSERT_TRUE(built) << built.error().description;
  Client client = std::move(*built);

  const std::size_t before = SilentNetwork::name_server->queries();
  auto running = boost::asio::co_spawn(runtime_.executor(), client.start(), boost::asio::use_future);
  ASSERT_TRUE(asked_beyond(before)) << "the shard never looked the gateway up";
  client.shutdown();
  ASSERT_EQ(running.wait_for(3s), std::future_status::ready) << "the shard waited for the resolver";
  EXPECT_TRUE(running.get());
  EXPECT_EQ(fake_->connections(), 0);
}

}  // namespace
}  // namespace corvane::discord
