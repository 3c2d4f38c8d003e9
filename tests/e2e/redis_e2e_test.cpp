// The real corvane sharing its work through a real redis-server, started by the test in the
// private network: a Redis out of reach at start, request messages claimed and marked, the saved
// session read by a process that has no state folder, and a Redis lost and back while the bot
// runs.
#include "artwork_pages.h"
#include "corvane_process.h"
#include "private_network.h"
#include "support/child_process.h"
#include "support/fake_discord.h"
#include "support/http_server.h"
#include "support/redis_server.h"
#include "support/test_pki.h"
#include "support/time_windows.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace corvane::test {
namespace {

using namespace std::chrono_literals;

const auto* const environment = ::testing::AddGlobalTestEnvironment(new PrivateNetwork(service_hosts()));

// Its first part is the bot's user id, 123456789, in base64: the keys' prefix.
constexpr const char* token = "MTIzNDU2Nzg5.x.y";
const std::string keys = "corvane:{123456789}:";
constexpr const char* artwork = ".p https://www.pixiv.net/artworks/102580488";

class SharedThroughRedis : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PrivateNetwork::problem.empty()) GTEST_SKIP() << "no private network namespace: " << PrivateNetwork::problem;
    if (const auto problem = RedisServer::problem(); !problem.empty()) GTEST_SKIP() << problem;
    redis_ = std::make_unique<RedisServer>();
    pki_ = service_hosts_pki();
    auto discord = on_discords_hosts(discord_address, pki_.cert_file, pki_.key_file);
    // As Discord: a second identify in a bucket within the spacing is refused. A little under 5 s,
    // for the way from Redis to the fake.
    discord.identify_spacing = 4500ms;
    discord_ = std::make_unique<FakeDiscord>(std::move(discord));
    site_ = fake_artwork_site(pki_, fixture("small.html"));
    images_ = fake_image_host(pki_);
  }

  std::unique_ptr<ChildProcess> start_bot(std::string bot_token = token, std::vector<std::string> environment = {}) {
    environment.push_back("CORVANE_REDIS_URL=" + redis_->url());
    return start_corvane(pki_, bot_token, std::move(environment));
  }
  // Process `index` of two, which run two shards.
  std::unique_ptr<ChildProcess> start_process(unsigned index) {
    return start_bot(token, {"CORVANE_SHARDS=2", "CORVANE_PROCESSES=2", "CORVANE_PROCESS_INDEX=" + std::to_string(index)});
  }

  std::size_t count(const std::string& method, const std::string& target) const {
    return discord_->requests(method, target).size();
  }
  // Every request the bot made about a message in `channel`.
  std::size_t requests_about(const std::string& channel) const {
    std::size_t n = 0;
    for (const auto& request : discord_->requests())
      n += request.target.find("/channels/" + channel + "/") != std::string::npos;
    return n;
  }
  // A handling is over once it has hidden the previews the second time.
  bool handled(const std::string& channel, const std::string& message) const {
    return discord_->wait_until(
        [&] { return count("PATCH", "/api/v8/channels/" + channel + "/messages/" + message) >= 2; }, 20s);
  }
  static bool says(ChildProcess& bot, const std::string& text) {
    return bot.wait_for([&](const std::string& out, const std::string&) { return out.find(text) != std::string::npos; },
                        20s);
  }
  std::vector<GatewayFrame> identifies() const {
    std::vector<GatewayFrame> found;
    for (const auto& frame : discord_->received())
      if (frame.op() == 2) found.push_back(frame);
    return found;
  }
  static std::size_t lines(const std::string& text, const std::string& line) {
    std::size_t n = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  }
  std::string where() const { return "127.0.0.1:" + std::to_string(redis_->port()); }

  std::unique_ptr<RedisServer> redis_;
  TestPki pki_;
  std::unique_ptr<FakeDiscord> discord_;
  std::unique_ptr<HttpServer> site_, images_;
};

TEST_F(SharedThroughRedis, NoSharingPossibleEndsTheStartBeforeAnythingGoesToDiscord) {
  auto no_id = start_bot("tok3n");
  EXPECT_EQ(no_id->wait_exit(10s), 1);
  EXPECT_EQ(no_id->err(),
            "Error: cannot share work through Redis (CORVANE_REDIS_URL)\n\nCaused by:\n"
            "    the token does not begin with the bot's user id\n");
  redis_->stop();
  auto no_redis = start_bot();
  EXPECT_EQ(no_redis->wait_exit(10s), 1);
  EXPECT_EQ(no_redis->err(), "Error: cannot connect to Redis at " + where() +
                                 " (CORVANE_REDIS_URL)\n\nCaused by:\n    Connection refused\n");
  // A user without the right to run scripts: no rule could be shared. The password stays unsaid.
  redis_ = std::make_unique<RedisServer>(
      std::vector<std::string>{"--user", "default", "on", ">s3cret", "~*", "&*", "+@all", "-@scripting"});
  auto no_scripts = start_corvane(pki_, token, {"CORVANE_REDIS_URL=redis://:s3cret@" + where()});
  EXPECT_EQ(no_scripts->wait_exit(10s), 1);
  EXPECT_EQ(no_scripts->err().rfind("Error: Redis at " + where() +
                                        " refused the shared rules' scripts (CORVANE_REDIS_URL)\n\nCaused by:\n"
                                        "    SCRIPT LOAD refused: NOPERM ",
                                    0),
            0u)
      << no_scripts->err();
  EXPECT_EQ(no_scripts->err().find("s3cret"), std::string::npos);
  EXPECT_TRUE(discord_->requests().empty());
  EXPECT_EQ(discord_->connections(), 0);
}

// A MESSAGE_CREATE in `guild`, which Discord sends on shard (guild >> 22) % 2.
std::string guild_message_json(const std::string& id, const std::string& channel, std::uint64_t guild) {
  std::string json = message_json(id, channel, artwork);
  json.insert(json.size() - 1, R"(,"guild_id":")" + std::to_string(guild) + "\"");
  return json;
}

TEST_F(SharedThroughRedis, TwoProcessesRunAShardEachIdentifyingASpacingApart) {
  auto zero = start_process(0), one = start_process(1);
  ASSERT_TRUE(discord_->wait_until([&] { return identifies().size() >= 2; }, 30s)) << zero->err() << one->err();
  const auto both = identifies();
  std::set<int> shards{both[0].shard, both[1].shard};
  EXPECT_EQ(shards, (std::set<int>{0, 1}));
  EXPECT_GE(both[1].at - both[0].at, 4500ms);
  // A guild's messages reach one shard, so one process: each is handled once.
  discord_->dispatch_to_guild(1u << 23, "MESSAGE_CREATE", guild_message_json("86", "65", 1u << 23));
  discord_->dispatch_to_guild(1u << 22, "MESSAGE_CREATE", guild_message_json("87", "66", 1u << 22));
  ASSERT_TRUE(handled("65", "86")) << zero->err();
  ASSERT_TRUE(handled("66", "87")) << one->err();
  zero->signal(SIGTERM);
  one->signal(SIGTERM);
  ASSERT_EQ(zero->wait_exit(15s), 0) << zero->err();
  ASSERT_EQ(one->wait_exit(15s), 0) << one->err();
  // No identify was refused, so none was made again.
  EXPECT_EQ(identifies().size(), 2u);
  EXPECT_EQ(count("POST", "/api/v8/channels/65/messages"), 1u);
  EXPECT_EQ(count("POST", "/api/v8/channels/66/messages"), 1u);
  EXPECT_EQ(lines(zero->out(), "INFO  [corvane] Sent "), 1u) << zero->out();
  EXPECT_EQ(lines(one->out(), "INFO  [corvane] Sent "), 1u) << one->out();
  EXPECT_EQ(redis_->command({"GET", keys + "message:86"}), "done");
  EXPECT_EQ(redis_->command({"GET", keys + "message:87"}), "done");
  // Each process saved its shard's session where the other could resume it.
  for (const char* shard : {"gateway-session-0-of-2", "gateway-session-1-of-2"})
    EXPECT_NE(redis_->command({"GET", keys + shard}), "(nil)") << shard;
  EXPECT_EQ(zero->err(), "");
  EXPECT_EQ(one->err(), "");
}

// While the shards are resharded, or when two processes' ranges overlap, a guild's events reach
// two processes: one set of posts is made.
TEST_F(SharedThroughRedis, TheSameMessageOnBothProcessesIsPostedOnce) {
  auto zero = start_process(0), one = start_process(1);
  ASSERT_TRUE(discord_->wait_until([&] { return identifies().size() >= 2; }, 30s)) << zero->err() << one->err();
  const std::string message = guild_message_json("88", "67", 1u << 22);
  discord_->dispatch_to_shard(0, "MESSAGE_CREATE", message);
  discord_->dispatch_to_shard(1, "MESSAGE_CREATE", message);
  ASSERT_TRUE(handled("67", "88")) << zero->err() << one->err();
  // The stop waits for each handling under way, a claimant waiting for the other's claim too.
  zero->signal(SIGTERM);
  one->signal(SIGTERM);
  ASSERT_EQ(zero->wait_exit(15s), 0) << zero->err();
  ASSERT_EQ(one->wait_exit(15s), 0) << one->err();
  EXPECT_EQ(count("POST", "/api/v8/channels/67/messages"), 1u);
  EXPECT_EQ(count("PATCH", "/api/v8/channels/67/messages/88"), 2u);
  EXPECT_LE(count("POST", "/api/v8/channels/67/typing"), 1u);
  EXPECT_EQ(lines(zero->out() + one->out(), "INFO  [corvane] Sent "), 1u) << zero->out() << one->out();
  EXPECT_EQ(redis_->command({"GET", keys + "message:88"}), "done");
  EXPECT_EQ(zero->err(), "");
  EXPECT_EQ(one->err(), "");
}

// Discord's global limit counts the bot's requests from every process: a burst on both shards
// together keeps to 50 in every second at Discord.
//
// The processes take their turns at most 50 in any 1.05 s of Redis's clock, and a turn is taken
// with its connection ready, so a request reaches the fake within the 50 ms to spare. Under the
// sanitizers every process runs several times slower and the way from a turn to the fake's clock
// takes up to a few hundred milliseconds on a busy machine: there the fake's records are checked
// over half a second, which still tells one budget from two (two budgets let 100 requests through
// within 95 ms).
#if defined(__SANITIZE_ADDRESS__)
constexpr auto checked_window = 500ms;
#else
constexpr auto checked_window = 1s;
#endif

TEST_F(SharedThroughRedis, ABurstOnBothProcessesKeepsToTheGlobalRateTogether) {
  auto zero = start_process(0), one = start_process(1);
  ASSERT_TRUE(discord_->wait_until([&] { return identifies().size() >= 2; }, 30s)) << zero->err() << one->err();
  // 60 messages, 30 on each shard, each in a channel of its own: up to 240 requests, at 50 a
  // second about 5 s, and twice as fast were each process to keep its own count.
  constexpr int messages = 60;
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < messages; ++i) {
    const std::uint64_t guild = std::uint64_t(i + 1) << 22;
    discord_->dispatch_to_guild(guild, "MESSAGE_CREATE",
                                guild_message_json(std::to_string(3000 + i), std::to_string(2000 + i), guild));
  }
  // Watched from the processes' output, not by asking the fake, whose records the burst must
  // not wait on.
  auto sent_its_half = [&](ChildProcess& bot) {
    return bot.wait_for([&](const std::string& out, const std::string&) {
      return lines(out, "INFO  [corvane] Sent ") >= messages / 2u;
    }, 60s);
  };
  ASSERT_TRUE(sent_its_half(*zero)) << zero->err();
  ASSERT_TRUE(sent_its_half(*one)) << one->err();
  // The stop lets each handling under way end: the previews hidden again.
  zero->signal(SIGTERM);
  one->signal(SIGTERM);
  ASSERT_EQ(zero->wait_exit(15s), 0) << zero->err();
  ASSERT_EQ(one->wait_exit(15s), 0) << one->err();

  std::vector<std::chrono::steady_clock::time_point> burst;
  for (const auto& request : discord_->requests())
    if (request.at >= began) burst.push_back(request.at);
  // Each handling posted and hid the previews twice; its typing request, cut when the handling
  // ended before its turn, may be missing.
  for (int i = 0; i < messages; ++i) {
    const std::string channel = "/api/v8/channels/" + std::to_string(2000 + i);
    EXPECT_EQ(count("POST", channel + "/messages"), 1u) << i;
    EXPECT_EQ(count("PATCH", channel + "/messages/" + std::to_string(3000 + i)), 2u) << i;
    EXPECT_LE(count("POST", channel + "/typing"), 1u) << i;
  }
  ASSERT_GE(burst.size(), 3u * messages);
  EXPECT_LE(most_within(burst, checked_window), 50u);
  EXPECT_EQ(lines(zero->out(), "INFO  [corvane] Sent "), messages / 2u);
  EXPECT_EQ(lines(one->out(), "INFO  [corvane] Sent "), messages / 2u);
}

TEST_F(SharedThroughRedis, AMessageHandledElsewhereIsLeftAloneAndOneHandledHereIsMarked) {
  redis_->command({"SET", keys + "message:81", "done"});
  auto bot = start_bot();
  ASSERT_TRUE(identified(*discord_)) << bot->err();
  discord_->dispatch("MESSAGE_CREATE", message_json("81", "60", artwork));
  discord_->dispatch("MESSAGE_CREATE", message_json("82", "61", artwork));
  ASSERT_TRUE(handled("61", "82")) << bot->err();
  // The stop waits for every handling under way: the one of 81 is over too.
  bot->signal(SIGTERM);
  ASSERT_EQ(bot->wait_exit(15s), 0) << bot->err();
  EXPECT_EQ(requests_about("60"), 0u);
  EXPECT_EQ(count("POST", "/api/v8/channels/61/messages"), 1u);
  EXPECT_EQ(redis_->command({"GET", keys + "message:82"}), "done");
  EXPECT_GT(std::stoll(redis_->command({"TTL", keys + "message:82"})), 590);
  EXPECT_EQ(bot->err(), "");
}

TEST_F(SharedThroughRedis, AProcessWithoutTheFirstOnesFolderResumesItsSession) {
  auto first = start_bot();
  ASSERT_TRUE(identified(*discord_)) << first->err();
  discord_->dispatch("MESSAGE_CREATE", message_json("83", "62", artwork));  // sequence 2
  ASSERT_TRUE(handled("62", "83"));
  first->signal(SIGTERM);
  ASSERT_EQ(first->wait_exit(15s), 0) << first->err();
  EXPECT_NE(redis_->command({"GET", keys + "gateway-session-0-of-1"}).find("\"fake-session-1\""), std::string::npos);

  auto second = start_bot();
  ASSERT_TRUE(discord_->wait_until([&] {
    for (const auto& frame : discord_->received())
      if (frame.connection == 2 && frame.op() == 6) return true;
    return false;
  }, 20s)) << second->err();
  for (const auto& frame : discord_->received()) {
    if (frame.connection == 2 && frame.op() == 6) {
      EXPECT_EQ(frame.text,
                std::string(R"({"op":6,"d":{"token":"Bot )") + token + R"(","session_id":"fake-session-1","seq":2}})");
    }
  }
}

TEST_F(SharedThroughRedis, ARedisLostWhileRunningIsSaidOnceAndRequestsAreStillHandled) {
  auto bot = start_bot();
  ASSERT_TRUE(identified(*discord_)) << bot->err();
  redis_->stop();
  const std::string lost = "WARN  [corvane] Lost the connection to Redis at " + where() +
                           ": Server closed the connection; going on with this process's own limits\n";
  ASSERT_TRUE(says(*bot, lost)) << bot->out();
  discord_->dispatch("MESSAGE_CREATE", message_json("84", "63", artwork));
  ASSERT_TRUE(handled("63", "84")) << bot->err();

  redis_->start();
  ASSERT_TRUE(says(*bot, "INFO  [corvane] Connected to Redis again at " + where() + "\n")) << bot->out();
  discord_->dispatch("MESSAGE_CREATE", message_json("85", "64", artwork));
  ASSERT_TRUE(handled("64", "85")) << bot->err();
  EXPECT_TRUE(discord_->wait_until([&] { return redis_->command({"GET", keys + "message:85"}) == "done"; }));
  bot->signal(SIGTERM);
  EXPECT_EQ(bot->wait_exit(15s), 0) << bot->err();
  EXPECT_EQ(lines(bot->out(), lost), 1u) << bot->out();
  EXPECT_EQ(count("POST", "/api/v8/channels/63/messages"), 1u);
  EXPECT_EQ(count("POST", "/api/v8/channels/64/messages"), 1u);
  EXPECT_EQ(bot->err(), "");
}

}  // namespace
}  // namespace corvane::test
