// The fake Discord as a program, as whole-bot tests drive it: a script, a record file.
#include "discord/client.h"
#include "net_fixture.h"
#include "support/child_process.h"

#include <boost/json.hpp>

#include <condition_variable>
#include <fstream>

namespace corvane::discord {
namespace {

// The handler runs as a coroutine of the client while the test thread blocks in wait_for, so
// contents_ is shared between them and is guarded by mutex_ on both sides.
class Counter : public EventHandler {
 public:
  boost::asio::awaitable<void> message(Context, Message message) override {
    std::lock_guard lock{mutex_};
    contents_.push_back(message.content);
    changed_.notify_all();
    co_return;
  }
  // The predicate is tested before the first wait, so messages that came before the call count as
  // well. A timeout gives false after ten seconds instead of hanging the test.
  bool wait_for(std::size_t count) {
    std::unique_lock lock{mutex_};
    return changed_.wait_for(lock, 10s, [&] { return contents_.size() >= count; });
  }
  std::vector<std::string> contents_;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
};

using FakeProgram = DiscordNet;

TEST_F(FakeProgram, RunsAScriptAndRecordsEveryRequest) {
  std::string script = pki_->dir + "/script.txt", record = pki_->dir + "/record.jsonl";
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // script before the child process is started with its path.
  std::ofstream{script} << "answer POST /api/v8/channels/6/typing 403 {\"code\":50001,\"message\":\"Missing Access\"}\n"
                           "wait-identify\n"
                           "dispatch MESSAGE_CREATE {\"id\":\"5\",\"channel_id\":\"6\",\"content\":\"plain\"}\n"
                           "dispatchz MESSAGE_CREATE {\"id\":\"7\",\"channel_id\":\"6\",\"content\":\"zipped\"}\n";
  // Port 0 lets the system choose a free port, so the test has to learn the number from what the
  // program prints.
  test::ChildProcess fake{{FAKE_DISCORD_PROGRAM, "--listen", "127.0.0.1:0", "--cert",
                           pki_->cert_file, "--key", pki_->key_file, "--record", record, "--script", script}};
  // Waiting for the newline makes sure the line is complete; half a line could yield a port number
  // with digits cut off.
  ASSERT_TRUE(fake.wait_for([](const std::string& out, const std::string&) { return out.find('\n') != std::string::npos; },
                            10s))
      << fake.err();
  // Skips the five characters in front of the port. std::stoi stops at the first character that is
  // no digit, so the newline does no harm.
  auto port = static_cast<std::uint16_t>(std::stoi(fake.out().substr(5)));

  auto handler = std::make_shared<Counter>();
  ClientOptions options;
  options.rest = RestEndpoint{"127.0.0.1", port, 5s, {}, tls_};
  auto built = run(Client::build("t", handler, options));
  ASSERT_TRUE(built) << built.error().description;
  auto running = boost::asio::co_spawn(runtime_.executor(), built->start(), boost::asio::use_future);
  // One message comes from the dispatch line and one from dispatchz, so both forms must reach the
  // handler.
  ASSERT_TRUE(handler->wait_for(2));
  // The scripted 403 comes back as a status value, not as an error.
  EXPECT_EQ(run(built->rest()->broadcast_typing(6)).value(), 403u);
  built->shutdown();
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready);

  std::ifstream lines{record};
  std::vector<boost::json::object> recorded;
  for (std::string line; std::getline(lines, line);) recorded.push_back(boost::json::parse(line).as_object());
  // A missing or non-string field reads as empty, so records of another shape fail to match
  // instead of throwing.
  auto field = [](const boost::json::object& r, const char* name) -> std::string {
    const auto* v = r.if_contains(name);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
  };
  auto has = [&](auto&& match) { return std::any_of(recorded.begin(), recorded.end(), match); };
  EXPECT_TRUE(has([&](auto& r) { return field(r, "kind") == "http" && field(r, "target") == "/api/v8/gateway"; }));
  EXPECT_TRUE(has([&](auto& r) {
    const auto* payload = r.if_contains("payload");
    return field(r, "kind") == "gateway" && payload && payload->as_object().at("op").as_int64() == 2;
  }));
  EXPECT_TRUE(has([&](auto& r) { return field(r, "target") == "/api/v8/channels/6/typing"; }));
}

}  // namespace
}  // namespace corvane::discord
