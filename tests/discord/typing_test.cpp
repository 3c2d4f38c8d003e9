#include "discord/typing.h"
#include "net_fixture.h"

#include <poll.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <stdexcept>
#include <thread>

namespace corvane::discord {
namespace {

// What the typing task did to its REST side.
struct Probe {
  std::atomic<int> sent{0};
  std::promise<void> first_sent;
  std::promise<void> released;  // the task let go of the REST side (it held the only reference)
};

// A REST side that answers typing requests from a list, then with 204.
class ScriptedRest : public Rest {
 public:
  ScriptedRest(std::deque<DiscordResult<unsigned>> answers, Probe& probe)
      : answers_(std::move(answers)), probe_(probe) {}
  ~ScriptedRest() override { probe_.released.set_value(); }

  boost::asio::awaitable<DiscordResult<unsigned>> broadcast_typing(Snowflake) override {
    if (++probe_.sent == 1) probe_.first_sent.set_value();
    auto answer = answers_.empty() ? DiscordResult<unsigned>{204u} : answers_.front();
    if (!answers_.empty()) answers_.pop_front();
    co_return answer;
  }
  boost::asio::awaitable<DiscordResult<Message>> edit_message(Snowflake, Snowflake, std::string) override {
    co_return Error{"unused", {}};
  }
  boost::asio::awaitable<DiscordResult<Message>> send_files(Snowflake, std::vector<AttachmentFile>, CreateMessage) override {
    co_return Error{"unused", {}};
  }
  boost::asio::awaitable<DiscordResult<std::string>> get_global_commands(Snowflake) override {
    co_return Error{"unused", {}};
  }
  boost::asio::awaitable<DiscordResult<void>> overwrite_global_commands(Snowflake, std::string) override {
    co_return Error{"unused", {}};
  }
  boost::asio::awaitable<DiscordResult<void>> answer_interaction(Snowflake, std::string, std::string) override {
    co_return Error{"unused", {}};
  }
  boost::asio::awaitable<DiscordResult<Message>> send_followup(Snowflake, std::string, std::vector<AttachmentFile>,
                                                               CreateMessage) override {
    co_return Error{"unused", {}};
  }
  boost::asio::awaitable<DiscordResult<Message>> edit_original_response(Snowflake, std::string, std::string) override {
    co_return Error{"unused", {}};
  }

 private:
  std::deque<DiscordResult<unsigned>> answers_;
  Probe& probe_;
};

using TypingTask = DiscordNet;

TEST_F(TypingTask, RepeatsAtTheIntervalWhileHeld) {
  auto rest = make_rest("Bot secret", endpoint());
  {
    Typing typing = Typing::start(runtime_.executor(), rest, 77, 10ms);
    ASSERT_TRUE(fake_->wait_until([&] { return fake_->requests("POST", "/api/v8/channels/77/typing").size() >= 3; }));
  }
  auto requests = fake_->requests("POST", "/api/v8/channels/77/typing");
  for (std::size_t i = 1; i < requests.size(); ++i) EXPECT_GE(requests[i].at - requests[i - 1].at, 10ms);
}

TEST_F(TypingTask, ReleaseEndsTheWaitAndNothingIsSentAfter) {
  Probe probe;
  auto first = probe.first_sent.get_future();
  auto released = probe.released.get_future();
  Typing typing = Typing::start(runtime_.executor(), std::make_shared<ScriptedRest>(std::deque<DiscordResult<unsigned>>{}, probe), 1,
                                std::chrono::hours(1));
  // The first request goes at once; then the task would wait an hour unless released.
  ASSERT_EQ(first.wait_for(10s), std::future_status::ready);
  {
    Typing moved = std::move(typing);
  }  // released by its destructor alone, as the handler releases it
  ASSERT_EQ(released.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(probe.sent.load(), 1);
}

TEST_F(TypingTask, ReleaseEndsARequestHeldByARateLimit) {
  auto rest = make_rest("Bot secret", endpoint());
  const std::string route = "/api/v8/channels/78/typing";
  // An earlier request spent the channel's bucket for the next 5 s.
  fake_->answer("POST", route, {204, {}, {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset-After", "5"}}});
  ASSERT_TRUE(run(rest->broadcast_typing(78)));
  {
    Typing typing = Typing::start(runtime_.executor(), rest, 78, std::chrono::hours(1));
    std::this_thread::sleep_for(100ms);  // time for the task to reach the wait
  }  // the handling ends while the request waits for the bucket
  // The task lets go of the REST side long before the 5 s are over, having sent nothing.
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (rest.use_count() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(rest.use_count(), 1);
  EXPECT_EQ(fake_->requests("POST", route).size(), 1u);
}

// A REST side whose typing request throws.
class ThrowingRest : public ScriptedRest {
 public:
  using ScriptedRest::ScriptedRest;
  boost::asio::awaitable<DiscordResult<unsigned>> broadcast_typing(Snowflake) override {
    throw std::runtime_error("boom");
    co_return 204u;
  }
};

TEST_F(TypingTask, AnEscapingExceptionIsReportedUnderTheTasksName) {
  // Standard error into a pipe while the task runs.
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  const int saved = dup(STDERR_FILENO);
  dup2(pipe_fds[1], STDERR_FILENO);
  close(pipe_fds[1]);
  Probe probe;
  Typing typing = Typing::start(runtime_.executor(), std::make_shared<ThrowingRest>(std::deque<DiscordResult<unsigned>>{}, probe), 1, 1ms);
  std::string err;
  pollfd readable{pipe_fds[0], POLLIN, 0};
  while (err.find('\n') == std::string::npos && poll(&readable, 1, 10'000) == 1) {
    char buffer[256];
    const auto n = read(pipe_fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    err.append(buffer, static_cast<std::size_t>(n));
  }
  dup2(saved, STDERR_FILENO);
  close(saved);
  close(pipe_fds[0]);
  EXPECT_EQ(err, "A task ended abnormally (typing): boom\n");
}

TEST_F(TypingTask, EndsAfterAFailedOrRefusedRequest) {
  for (auto answer : {DiscordResult<unsigned>{403u}, DiscordResult<unsigned>{Error{"down", {}}}}) {
    Probe probe;
    auto released = probe.released.get_future();
    Typing typing = Typing::start(runtime_.executor(),
                                  std::make_shared<ScriptedRest>(std::deque{answer, DiscordResult<unsigned>{204u}}, probe), 1, 1ms);
    ASSERT_EQ(released.wait_for(10s), std::future_status::ready);  // ended while the handle is held
    EXPECT_EQ(probe.sent.load(), 1);
  }
}

}  // namespace
}  // namespace corvane::discord
