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
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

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

// journald's native socket, as a test stands it up in this process's private mount namespace: a
// datagram socket at /run/systemd/journal/socket (on a /run of its own), and the entries it got.
class FakeJournal {
 public:
  FakeJournal() {
    if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) {
      fail("mount a tmpfs on /run");
      return;
    }
    ::mkdir("/run/systemd", 0755);
    ::mkdir("/run/systemd/journal", 0755);
    socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, "/run/systemd/journal/socket");
    if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      fail("bind the journal's socket");
      return;
    }
    const timeval wait{0, 100'000};
    ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  }
  ~FakeJournal() {
    if (socket_ >= 0) ::close(socket_);
  }
  const std::string& problem() const { return problem_; }

  // Takes what came so far: each entry's fields by name.
  std::vector<std::map<std::string, std::string>> entries() {
    std::vector<char> datagram(1 << 20);
    for (ssize_t n; (n = ::recv(socket_, datagram.data(), datagram.size(), 0)) > 0;)
      entries_.push_back(parse({datagram.data(), static_cast<std::size_t>(n)}));
    return entries_;
  }

 private:
  void fail(const std::string& what) { problem_ = what + ": " + std::strerror(errno); }

  // The native protocol: "NAME=value\n", or for a value with line feeds "NAME\n", its length in
  // 8 little-endian bytes, the value and "\n".
  static std::map<std::string, std::string> parse(std::string_view data) {
    std::map<std::string, std::string> fields;
    while (!data.empty()) {
      const auto end = data.find_first_of("=\n");
      if (end == std::string_view::npos) break;
      const std::string name(data.substr(0, end));
      if (data[end] == '=') {
        const auto line_end = data.find('\n', end);
        fields[name] = std::string(data.substr(end + 1, line_end - end - 1));
        data.remove_prefix(line_end == std::string_view::npos ? data.size() : line_end + 1);
      } else {
        std::uint64_t size = 0;
        for (int i = 0; i < 8; ++i) size |= std::uint64_t(static_cast<unsigned char>(data[end + 1 + i])) << (8 * i);
        fields[name] = std::string(data.substr(end + 9, size));
        data.remove_prefix(std::min(data.size(), end + 9 + size + 1));
      }
    }
    return fields;
  }

  int socket_ = -1;
  std::string problem_;
  std::vector<std::map<std::string, std::string>> entries_;
};

// Under systemd, JOURNAL_STREAM names the bot's standard output: each record is one entry at its
// priority, a record over several lines included, and nothing goes to the stream.
TEST_F(Start, UnderJournaldEachRecordIsOneJournalEntryAtItsPriority) {
  FakeJournal journal;
  if (!journal.problem().empty()) GTEST_SKIP() << journal.problem();
  fake();
  auto site = fake_artwork_site(pki_, fixture("small.html"));
  auto images = fake_image_host(pki_);
  discord_->answer("POST", "/api/v8/channels/66/messages",
                   RestAnswer{403, R"({"message": "Missing Permissions", "code": 50013})"});
  // As systemd starts it: the variable names the very stream that standard output is.
  const char* dir = std::getenv("CORVANE_BINARY_DIR");
  ASSERT_NE(dir, nullptr);
  bot_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/bin/sh", "-c", R"(JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/1) exec "$0" "$1")",
                               std::string(dir) + "/src/main/corvane", "tok3n"},
      std::vector<std::string>{"SSL_CERT_FILE=" + pki_.ca_file});
  ASSERT_TRUE(identified(*discord_)) << bot_->err();
  discord_->dispatch("MESSAGE_CREATE", message_json("78", "66", ".p https://www.pixiv.net/artworks/102580488"));
  std::vector<std::map<std::string, std::string>> entries;
  ASSERT_TRUE(discord_->wait_until([&] {
    entries = journal.entries();
    return entries.size() >= 2;
  }, 20s)) << bot_->out() << bot_->err();

  std::string rendering = fixture("small.expected");
  rendering.pop_back();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].at("PRIORITY"), "6");
  EXPECT_EQ(entries[0].at("SYSLOG_IDENTIFIER"), "corvane");
  const std::string& record = entries[0].at("MESSAGE");
  ASSERT_GT(record.size(), 24u);
  EXPECT_EQ(record.substr(24), "INFO  [corvane] " + rendering);  // after the timestamp, every line of it
  EXPECT_NE(rendering.find('\n'), std::string::npos);
  EXPECT_EQ(entries[1].at("PRIORITY"), "4");
  EXPECT_TRUE(entries[1].at("MESSAGE").find("WARN  [corvane] Failed to send 102580488:") != std::string::npos)
      << entries[1].at("MESSAGE");
  EXPECT_EQ(bot_->out(), "");
  EXPECT_EQ(bot_->err(), "");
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
