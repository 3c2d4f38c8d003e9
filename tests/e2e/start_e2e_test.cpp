// The start of the real corvane binary as a new user meets it: a stop while the start hangs, the
// warning of a bot whose Message Content intent is off, and settings the machine refuses, against
// a fake Discord in a private network namespace.
#include "artwork_pages.h"
#include "corvane_process.h"
#include "private_network.h"
#include "support/child_process.h"
#include "support/fake_discord.h"
#include "support/test_pki.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <functional>
#include <memory>
#include <string>

namespace corvane::test {
namespace {

using namespace std::chrono_literals;

const auto* const environment = ::testing::AddGlobalTestEnvironment(new PrivateNetwork(service_hosts()));

const std::string content_warning =
    "WARN  [corvane] .p requests will arrive empty: switch on the Message Content intent in the developer portal "
    "(Bot page)\n";

class Start : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PrivateNetwork::problem.empty()) GTEST_SKIP() << "no private network namespace: " << PrivateNetwork::problem;
    pki_ = service_hosts_pki();
  }

  void fake(const std::function<void(FakeDiscordOptions&)>& adjust = {}) {
    discord_.reset();  // before the next one takes its address
    auto options = on_discords_hosts(discord_address, pki_.cert_file, pki_.key_file);
    if (adjust) adjust(options);
    discord_ = std::make_unique<FakeDiscord>(std::move(options));
  }

  bool says(const std::string& text) {
    return bot_->wait_for([&](const std::string& out, const std::string&) { return out.find(text) != std::string::npos; },
                          20s);
  }

  TestPki pki_;
  std::unique_ptr<FakeDiscord> discord_;
  std::unique_ptr<ChildProcess> bot_;
};

// A Discord that never answers the first request holds the start for half a minute: a stop then
// ends it at once, as a stop that nothing had to wait for.
TEST_F(Start, AStopWhileTheStartHangsEndsItAtOnceWithStatus0) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    fake();
    RestAnswer never;
    never.hang = true;
    discord_->answer("GET", "/api/v8/gateway", never);
    bot_ = start_corvane(pki_, "tok3n");
    ASSERT_TRUE(discord_->wait_until([&] { return !discord_->requests("GET", "/api/v8/gateway").empty(); }, 20s))
        << bot_->err();
    bot_->signal(signal);
    EXPECT_EQ(bot_->wait_exit(10s), 0) << bot_->err();
    EXPECT_NE(bot_->out().find(std::string(" INFO  [corvane] Stopping on ") + (signal == SIGTERM ? "SIGTERM" : "SIGINT")),
              std::string::npos)
        << bot_->out();
    EXPECT_EQ(bot_->err(), "");
    EXPECT_EQ(discord_->connections(), 0);
  }
}

// READY's application flags say whether Message Content is granted; without it, and without the
// commands, every ".p" arrives empty. Said once a process, however many shards get READY.
TEST_F(Start, AWithheldMessageContentIntentIsWarnedOnceWithoutTheCommands) {
  fake([](FakeDiscordOptions& o) { o.application_flags = 1u << 23; });  // flags, but neither of the two
  bot_ = start_corvane(pki_, "tok3n", {"CORVANE_SHARDS=2"});
  ASSERT_TRUE(says(content_warning)) << bot_->out() << bot_->err();
  ASSERT_TRUE(discord_->wait_until([&] {  // both shards identified, each answered with READY
    int identifies = 0;
    for (const auto& frame : discord_->received()) identifies += frame.op() == 2;
    return identifies == 2;
  }, 30s));
  const std::string out = bot_->out();
  EXPECT_EQ(out.find(content_warning), 24u) << out;  // the first line, after its timestamp
  EXPECT_EQ(out.size(), 24 + content_warning.size()) << out;
  EXPECT_EQ(bot_->err(), "");

  // With the commands, requests come through them: no warning.
  bot_.reset();
  fake([](FakeDiscordOptions& o) { o.application_flags = 0; });
  bot_ = start_corvane(pki_, "tok3n", {"CORVANE_COMMANDS=1"});
  ASSERT_TRUE(says("Registered the commands")) << bot_->out() << bot_->err();
  EXPECT_EQ(bot_->out().find("Message Content intent"), std::string::npos) << bot_->out();
}

// Settings the machine refuses end the start before anything is asked of Discord, with the status
// of a bad setting, which tells systemd not to start the bot again.
TEST_F(Start, AMissingStateFolderEndsTheStartWithStatus2) {
  fake();
  bot_ = start_corvane(pki_, "tok3n", {"CORVANE_STATE_DIR=/nonexistent/corvane"});
  EXPECT_EQ(bot_->wait_exit(10s), 2);
  EXPECT_EQ(bot_->err(),
            "Error: Invalid CORVANE_STATE_DIR: \"/nonexistent/corvane\"\n\nCaused by:\n"
            "    No such file or directory (os error 2)\n");
  EXPECT_EQ(bot_->out(), "");
  EXPECT_TRUE(discord_->requests().empty());
}

}  // namespace
}  // namespace corvane::test
