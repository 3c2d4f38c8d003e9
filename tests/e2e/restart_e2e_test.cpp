// Stops and restarts of the real corvane binary: the graceful stop on a signal, and the gateway
// session that one process saves and the next resumes, against the fake Discord (which keeps
// sessions across processes, as Discord does) in a private network namespace.
#include "artwork_pages.h"
#include "corvane_process.h"
#include "private_network.h"
#include "support/child_process.h"
#include "support/fake_discord.h"
#include "support/http_server.h"
#include "support/test_pki.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace corvane::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const auto* const environment = ::testing::AddGlobalTestEnvironment(new PrivateNetwork(service_hosts()));

constexpr const char* artwork = ".p https://www.pixiv.net/artworks/102580488";
constexpr const char* held_artwork = ".p https://www.pixiv.net/artworks/6";

class Restart : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PrivateNetwork::problem.empty()) GTEST_SKIP() << "no private network namespace: " << PrivateNetwork::problem;
    pki_ = service_hosts_pki();
    discord_ = fake_discord_on_real_hosts(discord_address, pki_);
    const TlsFiles tls{pki_.cert_file, pki_.key_file};
    site_ = std::make_unique<HttpServer>(
        [this](const RecordedRequest& r) {
          // Artwork 6's page answers only once it is no longer held.
          if (r.target == "/artworks/6" && hold_page_) return Reply{{}, {}, Reply::Then::go_silent};
          return respond(200, fixture("small.html"), {{"content-type", "text/html; charset=UTF-8"}});
        },
        tls, site_address, 443);
    images_ = std::make_unique<HttpServer>(
        [this](const RecordedRequest& r) {
          const std::string body = "image " + r.target;
          // A slow download: the head at once, the body after a pause.
          return Reply{{status_line(200, {{"content-length", std::to_string(body.size())}}) + "\r\n", body},
                       slow_images_ ? 1500ms : 0ms};
        },
        tls, image_address, 443);
    char folder[] = "/tmp/corvane-e2e-state-XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    state_dir_ = folder;
    session_file_ = state_dir_ + "/gateway-session-0-of-1.json";
  }

  void TearDown() override {
    if (!state_dir_.empty()) std::filesystem::remove_all(state_dir_);
  }

  std::unique_ptr<ChildProcess> start_bot(std::vector<std::string> env = {}) {
    return start_corvane(pki_, "tok3n", std::move(env));
  }
  std::string state_env() const { return "CORVANE_STATE_DIR=" + state_dir_; }

  // Frames with `op` the bot sent on gateway connection `connection`.
  std::vector<GatewayFrame> frames(int connection, long long op) const {
    std::vector<GatewayFrame> out;
    for (const auto& frame : discord_->received())
      if (frame.connection == connection && frame.op() == op) out.push_back(frame);
    return out;
  }
  bool sent_on(int connection, long long op) const {
    return discord_->wait_until([&] { return !frames(connection, op).empty(); }, 20s);
  }

  std::size_t count(const std::string& method, const std::string& target) const {
    return discord_->requests(method, target).size();
  }
  std::size_t posts(const std::string& channel) const {
    return count("POST", "/api/v8/channels/" + channel + "/messages");
  }
  // A handling is over once it has hidden the previews the second time.
  bool handled(const std::string& channel, const std::string& message, std::size_t edits = 2) const {
    return discord_->wait_until(
        [&] { return count("PATCH", "/api/v8/channels/" + channel + "/messages/" + message) >= edits; }, 20s);
  }

  static bool says(ChildProcess& bot, const std::string& text) {
    return bot.wait_for([&](const std::string& out, const std::string&) { return out.find(text) != std::string::npos; },
                        20s);
  }

  static std::string read(const std::string& path) { return read_file(path); }

  // Polls what no fake records, such as the state folder's file.
  static bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds bound = 10s) {
    for (const auto until = Clock::now() + bound; !ready(); std::this_thread::sleep_for(20ms))
      if (Clock::now() >= until) return ready();
    return true;
  }

  TestPki pki_;
  std::unique_ptr<FakeDiscord> discord_;
  std::unique_ptr<HttpServer> site_, images_;
  std::atomic<bool> hold_page_{false};
  std::atomic<bool> slow_images_{false};
  std::string state_dir_, session_file_;
};

TEST_F(Restart, ASignalLetsTheHandlingUnderWayFinishThenClosesTheSessionResumably) {
  slow_images_ = true;
  auto bot = start_bot({"CORVANE_STOP_TIMEOUT=10"});
  ASSERT_TRUE(sent_on(1, 2)) << bot->err();
  discord_->dispatch("MESSAGE_CREATE", message_json("78", "66", artwork));
  const auto image_asked = Clock::now() + 20s;
  while (images_->requests().empty() && Clock::now() < image_asked) std::this_thread::sleep_for(10ms);
  ASSERT_FALSE(images_->requests().empty());

  const auto signalled = Clock::now();
  bot->signal(SIGTERM);
  ASSERT_TRUE(says(*bot, "INFO  [corvane] Stopping on SIGTERM: handlings under way have up to 10 s to end\n"))
      << bot->out();
  // Once the stop began, a new request is left alone.
  discord_->dispatch("MESSAGE_CREATE", message_json("79", "67", artwork));
  EXPECT_EQ(bot->wait_exit(15s), 0) << bot->err();
  EXPECT_LT(Clock::now() - signalled, 10s);

  EXPECT_EQ(posts("66"), 1u);
  EXPECT_EQ(count("PATCH", "/api/v8/channels/66/messages/78"), 2u);
  EXPECT_NE(bot->out().find("INFO  [corvane] Sent 102580488\n"), std::string::npos) << bot->out();
  EXPECT_EQ(count("POST", "/api/v8/channels/67/typing") + count("PATCH", "/api/v8/channels/67/messages/79"), 0u);
  // The fake records a close once it has answered it, which may come after the bot's exit.
  EXPECT_TRUE(discord_->wait_until([&] { return discord_->close_codes() == std::vector<std::uint16_t>{4000}; }))
      << ::testing::PrintToString(discord_->close_codes());
  EXPECT_EQ(bot->err(), "");
  // Without a state folder nothing is written.
  EXPECT_TRUE(std::filesystem::is_empty(state_dir_));
}

TEST_F(Restart, TheNextProcessResumesTheSessionAndHandlesWhatCameMeanwhileOnce) {
  slow_images_ = true;  // the stop waits for the first handling: the connection stays up meanwhile
  auto first = start_bot({state_env()});
  ASSERT_TRUE(sent_on(1, 2)) << first->err();
  discord_->dispatch("MESSAGE_CREATE", message_json("78", "66", artwork));  // sequence 2
  const auto image_asked = Clock::now() + 20s;
  while (images_->requests().empty() && Clock::now() < image_asked) std::this_thread::sleep_for(10ms);
  first->signal(SIGTERM);
  ASSERT_TRUE(says(*first, "Stopping on SIGTERM"));
  discord_->dispatch("MESSAGE_CREATE", message_json("79", "67", artwork));  // 3: during the stop
  ASSERT_EQ(first->wait_exit(15s), 0) << first->err();
  EXPECT_EQ(posts("66"), 1u);
  discord_->dispatch("MESSAGE_CREATE", message_json("80", "68", artwork));  // 4: no process at all

  struct stat info {};
  ASSERT_EQ(::stat(session_file_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  auto second = start_bot({state_env()});
  ASSERT_TRUE(sent_on(2, 6)) << second->err();
  // The session of the first process, after the last message it handled.
  EXPECT_EQ(frames(2, 6)[0].text, R"({"op":6,"d":{"token":"Bot tok3n","session_id":"fake-session-1","seq":2}})");
  EXPECT_TRUE(frames(2, 2).empty());
  ASSERT_TRUE(handled("67", "79"));
  ASSERT_TRUE(handled("68", "80"));
  EXPECT_EQ(posts("66"), 1u);
  EXPECT_EQ(posts("67"), 1u);
  EXPECT_EQ(posts("68"), 1u);
  EXPECT_EQ(count("PATCH", "/api/v8/channels/66/messages/78"), 2u);
  EXPECT_EQ(second->err(), "");
}

TEST_F(Restart, AfterACrashTheReplaySkipsWhatWasHandledAndHandlesWhatWasCut) {
  hold_page_ = true;
  auto first = start_bot({state_env()});
  ASSERT_TRUE(sent_on(1, 2)) << first->err();
  discord_->dispatch("MESSAGE_CREATE", message_json("91", "69", held_artwork));  // 2: never ends here
  discord_->dispatch("MESSAGE_CREATE", message_json("92", "70", artwork));       // 3: handled
  ASSERT_TRUE(handled("70", "92"));
  // Saved within a second of the handling's end: the handled id goes along above sequence 1.
  eventually([&] { return read(session_file_).find(R"("handled":["92"])") != std::string::npos; });
  ASSERT_NE(read(session_file_).find(R"("sequence":1,)"), std::string::npos) << read(session_file_);
  ASSERT_NE(read(session_file_).find(R"("handled":["92"])"), std::string::npos) << read(session_file_);
  first->kill();
  ASSERT_EQ(first->wait_exit(10s), -SIGKILL);

  hold_page_ = false;
  auto second = start_bot({state_env()});
  ASSERT_TRUE(sent_on(2, 6)) << second->err();
  EXPECT_EQ(frames(2, 6)[0].text, R"({"op":6,"d":{"token":"Bot tok3n","session_id":"fake-session-1","seq":1}})");
  // The replay brings both: the cut one is handled, the handled one is not handled again.
  ASSERT_TRUE(handled("69", "91", 3));  // one edit by the first process, two by the second
  EXPECT_EQ(posts("69"), 1u);
  EXPECT_EQ(posts("70"), 1u);
  EXPECT_EQ(count("POST", "/api/v8/channels/70/typing"), 1u);
  EXPECT_EQ(count("PATCH", "/api/v8/channels/70/messages/92"), 2u);
  EXPECT_EQ(second->err(), "");
}

TEST_F(Restart, AHandlingCutByTheStopTimeoutSaysSoAndIsHandledByTheNextProcess) {
  hold_page_ = true;
  auto first = start_bot({state_env(), "CORVANE_STOP_TIMEOUT=1"});
  ASSERT_TRUE(sent_on(1, 2)) << first->err();
  discord_->dispatch("MESSAGE_CREATE", message_json("91", "69", held_artwork));  // 2
  ASSERT_TRUE(discord_->wait_until([&] { return count("PATCH", "/api/v8/channels/69/messages/91") == 1; }));
  const auto signalled = Clock::now();
  first->signal(SIGTERM);
  ASSERT_EQ(first->wait_exit(10s), 0) << first->err();
  EXPECT_GE(Clock::now() - signalled, 1s);
  EXPECT_LT(Clock::now() - signalled, 8s);
  // Cut in the page's request: that step ends, and says so.
  const std::string err = first->err();
  EXPECT_EQ(err.rfind("corvane: stopped handling message 91 in channel 69 while fetching the page: ", 0), 0u) << err;
  EXPECT_TRUE(err.ends_with(": Operation canceled\n")) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  // The fake records a close once it has answered it, which may come after the bot's exit.
  EXPECT_TRUE(discord_->wait_until([&] { return discord_->close_codes() == std::vector<std::uint16_t>{4000}; }))
      << ::testing::PrintToString(discord_->close_codes());

  hold_page_ = false;
  auto second = start_bot({state_env()});
  ASSERT_TRUE(sent_on(2, 6)) << second->err();
  EXPECT_NE(frames(2, 6)[0].text.find(R"("seq":1})"), std::string::npos) << frames(2, 6)[0].text;
  ASSERT_TRUE(handled("69", "91", 3));
  EXPECT_EQ(posts("69"), 1u);
}

TEST_F(Restart, AHandlingCutInAStepThatWarnsEndsBeforeItsNextStep) {
  RestAnswer never;
  never.hang = true;
  discord_->answer("POST", "/api/v8/channels/71/messages", never);
  auto bot = start_bot({"CORVANE_STOP_TIMEOUT=1"});
  ASSERT_TRUE(sent_on(1, 2)) << bot->err();
  discord_->dispatch("MESSAGE_CREATE", message_json("93", "71", artwork));
  ASSERT_TRUE(discord_->wait_until([&] { return posts("71") == 1; }));
  bot->signal(SIGTERM);
  ASSERT_EQ(bot->wait_exit(10s), 0) << bot->err();
  // The post's failure is only warned; the handling ends when it would go on.
  EXPECT_EQ(bot->err(), "corvane: stopped handling message 93 in channel 71 while stopping: the stop timeout passed\n");
  EXPECT_NE(bot->out().find("WARN  [corvane] Failed to send 102580488:"), std::string::npos) << bot->out();
  EXPECT_EQ(count("PATCH", "/api/v8/channels/71/messages/93"), 1u);  // no second suppression
}

TEST_F(Restart, AnUnusableSavedSessionGivesAWarnLineAndAFreshIdentify) {
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch()).count();
  struct Case {
    std::string name;
    std::string saved;   // the session file's text, when there is one
    std::string folder;  // CORVANE_STATE_DIR
    std::string warning;
  } cases[] = {
      {"corrupt", "{\"format\":1,\"sess", state_dir_,
       "WARN  [corvane] Could not read the saved gateway session: " + session_file_ + ": not JSON: "},
      {"refused",
       R"({"format":1,"session_id":"long-gone","sequence":9,"resume_url":"","api_version":8,"saved_at":)" +
           std::to_string(now_ms) + R"(,"handled":[]})",
       state_dir_, "WARN  [corvane] Discord did not resume the saved gateway session; identifying afresh\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.saved.empty()) std::ofstream(session_file_) << c.saved;
    const int connection = discord_->connections() + 1;
    auto bot = start_bot({"CORVANE_STATE_DIR=" + c.folder});
    ASSERT_TRUE(discord_->wait_until([&] {
      for (const auto& frame : discord_->received())
        if (frame.connection >= connection && frame.op() == 2) return true;
      return false;
    }, 20s)) << bot->err();
    EXPECT_TRUE(says(*bot, c.warning)) << bot->out();
    if (c.folder == state_dir_) {
      // The fresh session replaces the unusable one.
      EXPECT_TRUE(eventually([&] { return read(session_file_).find("\"fake-session-") != std::string::npos; }));
    }
    bot->kill();
    bot->wait_exit(10s);
    std::filesystem::remove(session_file_);
  }
}

TEST_F(Restart, ASecondSignalEndsTheProcessAtOnce) {
  hold_page_ = true;
  auto bot = start_bot();
  ASSERT_TRUE(sent_on(1, 2)) << bot->err();
  discord_->dispatch("MESSAGE_CREATE", message_json("91", "69", held_artwork));
  ASSERT_TRUE(discord_->wait_until([&] { return count("PATCH", "/api/v8/channels/69/messages/91") == 1; }));
  bot->signal(SIGTERM);
  ASSERT_TRUE(says(*bot, "Stopping on SIGTERM: handlings under way have up to 20 s to end\n"));
  EXPECT_FALSE(bot->wait_exit(300ms));  // waiting for the held handling
  bot->signal(SIGINT);
  EXPECT_EQ(bot->wait_exit(5s), -SIGINT);
}

TEST_F(Restart, ABadStopTimeoutEndsTheStartBeforeAnythingGoesToDiscord) {
  auto bot = start_bot({"CORVANE_STOP_TIMEOUT=soon"});
  EXPECT_EQ(bot->wait_exit(10s), 2);
  EXPECT_EQ(bot->err(),
            "Error: Invalid CORVANE_STOP_TIMEOUT: \"soon\"\n\nCaused by:\n    expected a whole number of seconds "
            "from 0 to 3600\n");
  EXPECT_TRUE(discord_->requests().empty());
}

}  // namespace
}  // namespace corvane::test
