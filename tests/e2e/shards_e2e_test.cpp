// Shards of the real corvane binary: several gateway connections in one process, their identifies
// kept to Discord's buckets, the session start limit checked before any, and a bot without
// CORVANE_SHARDS that asks Discord exactly what it always asked. Against the fake Discord, which
// refuses an identify too soon in its bucket as Discord does, in a private network namespace.
#include "artwork_pages.h"
#include "corvane_process.h"
#include "private_network.h"
#include "support/child_process.h"
#include "support/fake_discord.h"
#include "support/http_server.h"
#include "support/test_pki.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>

namespace corvane::test {
namespace {

using namespace std::chrono_literals;

const auto* const environment = ::testing::AddGlobalTestEnvironment(new PrivateNetwork(service_hosts()));

class Shards : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PrivateNetwork::problem.empty()) GTEST_SKIP() << "no private network namespace: " << PrivateNetwork::problem;
    pki_ = service_hosts_pki();
    site_ = fake_artwork_site(pki_, fixture("small.html"));
    images_ = fake_image_host(pki_);
  }

  // Discord as `adjust` makes it, then the bot with `env`.
  void start(const std::function<void(FakeDiscordOptions&)>& adjust, std::vector<std::string> env) {
    auto options = on_discords_hosts(discord_address, pki_.cert_file, pki_.key_file);
    adjust(options);
    discord_ = std::make_unique<FakeDiscord>(options);
    bot_ = start_corvane(pki_, "tok3n", std::move(env));
  }

  std::vector<GatewayFrame> identifies() const {
    std::vector<GatewayFrame> out;
    for (const auto& frame : discord_->received())
      if (frame.op() == 2) out.push_back(frame);
    return out;
  }

  // Whether the bot's standard error comes to hold what `whole` accepts: the exit may be seen
  // before the last of it has been read.
  bool err_comes_to(const std::function<bool(const std::string&)>& whole) {
    return bot_->wait_for([&](const std::string&, const std::string& err) { return whole(err); }, 5s);
  }

  std::size_t posts(const std::string& channel) const {
    return discord_->requests("POST", "/api/v8/channels/" + channel + "/messages").size();
  }

  TestPki pki_;
  std::unique_ptr<HttpServer> site_, images_;
  std::unique_ptr<FakeDiscord> discord_;
  std::unique_ptr<ChildProcess> bot_;
};

TEST_F(Shards, FourShardsInOneProcessIdentifyByBucketAndEachHandlesItsServers) {
  // Two buckets: shards 0 and 2 share one, 1 and 3 the other. The fake refuses (op 9) an identify
  // that comes within 5 s of the last one in its bucket, and closes one for another shard count.
  start(
      [](FakeDiscordOptions& o) {
        o.recommended_shards = 2;
        o.max_concurrency = 2;
        o.identify_spacing = 5s;
        o.expected_shard_count = 4;
      },
      {"CORVANE_SHARDS=4"});
  ASSERT_TRUE(discord_->wait_until([&] { return identifies().size() >= 4; }, 30s)) << bot_->err();

  // One identify per shard, each on its first connection: none was refused, none repeated.
  const auto sent = identifies();
  ASSERT_EQ(sent.size(), 4u);
  std::map<int, std::vector<GatewayFrame>> by_bucket;
  std::set<int> shards;
  for (const auto& frame : sent) {
    shards.insert(frame.shard);
    by_bucket[frame.shard % 2].push_back(frame);
    EXPECT_NE(frame.text.find(R"("shard":[)" + std::to_string(frame.shard) + ",4]"), std::string::npos) << frame.text;
  }
  EXPECT_EQ(shards, (std::set<int>{0, 1, 2, 3}));
  for (const auto& [bucket, frames] : by_bucket) {
    ASSERT_EQ(frames.size(), 2u) << "bucket " << bucket;
    EXPECT_GE(frames[1].at - frames[0].at, 5s) << "bucket " << bucket;
  }
  EXPECT_EQ(discord_->connections(), 4);
  EXPECT_EQ(discord_->requests().front().target, "/api/v8/gateway/bot");

  // A request on each shard's servers, and a direct message, which comes on shard 0.
  for (unsigned shard = 0; shard < 4; ++shard)
    discord_->dispatch_to_guild((std::uint64_t{40} + shard) << 22, "MESSAGE_CREATE",
                                message_json(std::to_string(900 + shard), std::to_string(800 + shard),
                                             ".p https://www.pixiv.net/artworks/102580488"));
  discord_->dispatch_to_guild(std::nullopt, "MESSAGE_CREATE",
                              message_json("904", "804", ".p https://www.pixiv.net/artworks/102580488"));
  for (int channel = 800; channel <= 804; ++channel)
    EXPECT_TRUE(discord_->wait_until([&] { return posts(std::to_string(channel)) == 1; }, 20s))
        << "channel " << channel << "\n" << bot_->err();

  bot_->signal(SIGTERM);
  EXPECT_EQ(bot_->wait_exit(20s), 0) << bot_->err();
  // Each shard closed its own connection resumably. (The fake records a close once it has
  // answered it, so the bot may have exited before.)
  EXPECT_TRUE(discord_->wait_until(
      [&] { return discord_->close_codes() == std::vector<std::uint16_t>{4000, 4000, 4000, 4000}; }))
      << ::testing::PrintToString(discord_->close_codes());
}

TEST_F(Shards, TooFewSessionStartsLeftEndTheStartBeforeAnyIdentify) {
  start(
      [](FakeDiscordOptions& o) {
        o.session_starts_remaining = 3;
        o.session_starts_reset_after = 2h + 5min;
      },
      {"CORVANE_SHARDS=4"});
  ASSERT_EQ(bot_->wait_exit(20s), 1) << bot_->err();
  EXPECT_TRUE(err_comes_to([](const std::string& err) {
    return err.starts_with("Error: Not enough gateway session starts left for 4 shards\n\nCaused by:\n"
                           "    Discord allows 3 more of 1000; the limit resets in 2 h 5 min, at ") &&
           err.ends_with(" UTC\n");
  })) << bot_->err();
  EXPECT_EQ(discord_->connections(), 0);
  ASSERT_EQ(discord_->requests().size(), 1u);
  EXPECT_EQ(discord_->requests()[0].target, "/api/v8/gateway/bot");
}

TEST_F(Shards, WithoutShardSettingsTheBotAsksWhatItAlwaysAsked) {
  start([](FakeDiscordOptions&) {}, {});
  ASSERT_TRUE(identified(*discord_)) << bot_->err();
  ASSERT_EQ(discord_->requests().size(), 1u);
  EXPECT_EQ(discord_->requests()[0].method + " " + discord_->requests()[0].target, "GET /api/v8/gateway");
  const auto identify = identifies().at(0).text;
  EXPECT_NE(identify.find(R"("shard":[0,1])"), std::string::npos) << identify;
  EXPECT_EQ(discord_->gateway_targets(), (std::vector<std::string>{"/?v=8"}));
}

TEST_F(Shards, InconsistentShardSettingsEndTheStartBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> env;
    std::string error;
  };
  const Case cases[] = {
      {{"CORVANE_SHARDS=4", "CORVANE_PROCESSES=2"},
       "Error: CORVANE_REDIS_URL is not set\n\nCaused by:\n    with CORVANE_PROCESSES at 2, the processes coordinate "
       "through Redis; expected redis://[user:password@]host[:port][/db]\n"},
      {{"CORVANE_SHARDS=2", "CORVANE_PROCESSES=3", "CORVANE_REDIS_URL=redis://r"},
       "Error: Invalid CORVANE_PROCESSES: \"3\"\n\nCaused by:\n    more processes than the 2 shards of CORVANE_SHARDS: some "
       "would run none\n"},
  };
  for (const auto& c : cases) {
    start([](FakeDiscordOptions&) {}, c.env);
    EXPECT_EQ(bot_->wait_exit(20s), 2);
    EXPECT_TRUE(err_comes_to([&](const std::string& err) { return err == c.error; })) << bot_->err();
    EXPECT_TRUE(discord_->requests().empty());
    bot_.reset();
    discord_.reset();
  }
}

}  // namespace
}  // namespace corvane::test
