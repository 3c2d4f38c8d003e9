// A command and the stop: one cut by it says that the bot is restarting, one that comes during it
// is told the same, and one that an earlier process took up goes on while its token lasts.
#include "handler/command_stop.h"
#include "handler/handler.h"

#include "net/tls_context.h"
#include "runtime/runtime.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

namespace corvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using discord::DiscordResult;
using discord::Snowflake;

// Records the requests a command makes. The callback answers as told; an edit of the target
// message (hiding its previews) is held until it is cancelled, when told.
class CommandRest final : public discord::Rest {
 public:
  CommandRest(std::optional<std::string> callback_refusal, bool hold_edits)
      : callback_refusal_(std::move(callback_refusal)), hold_edits_(hold_edits) {}

  asio::awaitable<DiscordResult<unsigned>> broadcast_typing(Snowflake) override {
    record("typing");
    co_return 204u;
  }
  asio::awaitable<DiscordResult<discord::Message>> edit_message(Snowflake channel, Snowflake message,
                                                                std::string) override {
    record("edit message");
    if (hold_edits_) {
      edit_held = true;
      asio::steady_timer forever{co_await asio::this_coro::executor, std::chrono::hours(1)};
      co_await forever.async_wait(asio::use_awaitable);
    }
    co_return discord::Message{message, channel, ""};
  }
  asio::awaitable<DiscordResult<discord::Message>> send_files(Snowflake, discord::AttachmentFile,
                                                              discord::CreateMessage) override {
    record("post");
    co_return discord::Error{"not expected", {}};
  }
  asio::awaitable<DiscordResult<std::string>> get_global_commands(Snowflake) override {
    record("get commands");
    co_return discord::Error{"not expected", {}};
  }
  asio::awaitable<DiscordResult<void>> overwrite_global_commands(Snowflake, std::string) override {
    record("put commands");
    co_return discord::Error{"not expected", {}};
  }
  asio::awaitable<DiscordResult<void>> answer_interaction(Snowflake, std::string, std::string body) override {
    record("callback " + body);
    if (callback_refusal_) co_return discord::Error{*callback_refusal_, {}};
    co_return DiscordResult<void>{};
  }
  asio::awaitable<DiscordResult<discord::Message>> send_followup(Snowflake, std::string, discord::AttachmentFile,
                                                                 discord::CreateMessage) override {
    record("follow-up");
    co_return discord::Error{"not expected", {}};
  }
  asio::awaitable<DiscordResult<discord::Message>> edit_original_response(Snowflake, std::string,
                                                                          std::string body) override {
    record("edit response " + body);
    co_return discord::Message{1, 66, ""};
  }

  std::vector<std::string> requests() {
    std::lock_guard lock{mutex_};
    return requests_;
  }
  std::atomic<bool> edit_held{false};

 private:
  void record(std::string request) {
    std::lock_guard lock{mutex_};
    requests_.push_back(std::move(request));
  }
  std::optional<std::string> callback_refusal_;
  bool hold_edits_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

// The id Discord gives an object made at `at`.
Snowflake snowflake_at(std::chrono::system_clock::time_point at) {
  const auto since_2015 = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count() -
                          1'420'070'400'000;
  return static_cast<Snowflake>(since_2015) << 22;
}

// A message command on a message without links, made `age` ago.
discord::Interaction command(std::chrono::seconds age = 0s) {
  discord::Interaction interaction;
  interaction.id = snowflake_at(std::chrono::system_clock::now() - age);
  interaction.application_id = 1;
  interaction.token = "tok";
  interaction.channel_id = 66;
  interaction.command_type = discord::CommandType::message;
  interaction.command = std::string(handler::message_command_name);
  interaction.target = discord::Message{78, 66, "no links here"};
  return interaction;
}

const std::string deferred = "callback " + std::string(discord::deferred_response);
const std::string restarting = "edit response " + discord::response_edit(handler::restarting_answer);

class CommandStop : public ::testing::Test {
 protected:
  Handler handler_{fetch::FetchTransport::create(net::TrustRoots::load()), handler::CommandSettings{true}};
  Runtime runtime_{1};

  // Runs the command to its end, and gives what it wrote on standard error.
  std::string handle(std::shared_ptr<discord::Rest> rest, discord::Interaction interaction, bool stopping = false) {
    testing::internal::CaptureStderr();
    auto done = asio::co_spawn(runtime_.executor(), handler_.interaction({std::move(rest), stopping}, std::move(interaction)),
                               asio::use_future);
    EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
    done.get();
    return testing::internal::GetCapturedStderr();
  }
};

TEST_F(CommandStop, ACommandCutByTheStopSaysTheBotIsRestarting) {
  auto rest = std::make_shared<CommandRest>(std::nullopt, true);
  asio::cancellation_signal signal;
  testing::internal::CaptureStderr();
  auto done = asio::co_spawn(runtime_.executor(), handler_.interaction({rest}, command()),
                             asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  for (int i = 0; i < 1000 && !rest->edit_held; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(rest->edit_held);
  // The client cuts a handling so: a terminal cancellation emitted on the runtime.
  asio::post(runtime_.executor(), [&] { signal.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  done.get();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("while stopping: the stop timeout passed"), std::string::npos);
  EXPECT_EQ(rest->requests(), (std::vector<std::string>{deferred, "edit message", restarting}));
}

TEST_F(CommandStop, ACommandThatComesDuringTheStopIsDeferredAndToldTheSame) {
  auto rest = std::make_shared<CommandRest>(std::nullopt, false);
  EXPECT_EQ(handle(rest, command(), true), "");
  EXPECT_EQ(rest->requests(), (std::vector<std::string>{deferred, restarting}));  // nothing of the road
}

// Replayed to the next process, a command cut by a stop or a crash finds its callback refused as
// acknowledged: it goes on while its token lasts, and never for another refusal.
TEST_F(CommandStop, AReplayedCommandGoesOnAsFollowUpsWhileItsTokenLasts) {
  const std::string summary = "edit response " + discord::response_edit(handler::no_links_answer);
  struct Case {
    std::string refusal;
    std::chrono::seconds age;
    bool goes_on;
  } cases[] = {
      {std::string(discord::already_acknowledged), 10s, true},
      {std::string(discord::already_acknowledged), 14min + 50s, true},
      {std::string(discord::already_acknowledged), 15min + 10s, false},  // the token is gone
      {"Unknown interaction", 10s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal + " " + std::to_string(c.age.count()));
    auto rest = std::make_shared<CommandRest>(c.refusal, false);
    const std::string err = handle(rest, command(c.age));
    if (c.goes_on) {
      EXPECT_EQ(err, "");
      EXPECT_EQ(rest->requests(), (std::vector<std::string>{deferred, "edit message", summary}));
    } else {
      EXPECT_NE(err.find("while answering the command: " + c.refusal), std::string::npos) << err;
      EXPECT_EQ(rest->requests(), std::vector<std::string>{deferred});
    }
  }
}

}  // namespace
}  // namespace corvane
