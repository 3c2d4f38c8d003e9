// What the handler tests give the handler for Discord: a REST handle that records each request,
// and the way the client cuts a handling on a stop.
#pragma once

#include "discord/rest.h"
#include "runtime/runtime.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvane::test {

// Records each request by its kind ("typing", "edit message", "callback BODY", "edit response
// BODY", ...). Edits of a message succeed, or are held until cancelled when told; an interaction's
// callback succeeds, or is refused with the given description; what the handler tests do not
// reach (posts, commands) is refused.
class StandInRest final : public discord::Rest {
 public:
  struct Behaviour {
    bool hold_edits = false;
    std::optional<std::string> callback_refusal;
  };
  StandInRest() = default;
  explicit StandInRest(Behaviour behaviour) : behaviour_(std::move(behaviour)) {}

  boost::asio::awaitable<discord::DiscordResult<unsigned>> broadcast_typing(discord::Snowflake) override {
    record("typing");
    co_return 204u;
  }
  boost::asio::awaitable<discord::DiscordResult<discord::Message>> edit_message(discord::Snowflake channel,
                                                                                discord::Snowflake message,
                                                                                std::string) override {
    record("edit message");
    if (behaviour_.hold_edits) {
      edit_held = true;
      boost::asio::steady_timer forever{co_await boost::asio::this_coro::executor, std::chrono::hours(1)};
      co_await forever.async_wait(boost::asio::use_awaitable);
    }
    co_return discord::Message{message, channel, ".p"};
  }
  boost::asio::awaitable<discord::DiscordResult<discord::Message>> send_files(discord::Snowflake,
                                                                              std::vector<discord::AttachmentFile>,
                                                                              discord::CreateMessage) override {
    co_return refused("post");
  }
  boost::asio::awaitable<discord::DiscordResult<std::string>> get_global_commands(discord::Snowflake) override {
    co_return refused("get commands");
  }
  boost::asio::awaitable<discord::DiscordResult<void>> overwrite_global_commands(discord::Snowflake,
                                                                                 std::string) override {
    co_return refused("put commands");
  }
  boost::asio::awaitable<discord::DiscordResult<void>> answer_interaction(discord::Snowflake, std::string,
                                                                          std::string body) override {
    record("callback " + body);
    if (behaviour_.callback_refusal) co_return discord::Error{*behaviour_.callback_refusal, {}};
    co_return discord::DiscordResult<void>{};
  }
  boost::asio::awaitable<discord::DiscordResult<discord::Message>> send_followup(discord::Snowflake, std::string,
                                                                                 std::vector<discord::AttachmentFile>,
                                                                                 discord::CreateMessage) override {
    co_return refused("follow-up");
  }
  boost::asio::awaitable<discord::DiscordResult<discord::Message>> edit_original_response(discord::Snowflake,
                                                                                          std::string,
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
  discord::Error refused(std::string request) {
    record(std::move(request));
    return discord::Error{"not expected", {}};
  }

  Behaviour behaviour_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

// Runs `handling` until `rest` holds its edit, then cuts it as the client does on a stop (a
// terminal cancellation emitted on the runtime), and waits for its end. What it wrote on standard
// error.
inline std::string cut_at_held_edit(Runtime& runtime, StandInRest& rest, boost::asio::awaitable<void> handling) {
  using namespace std::chrono_literals;
  boost::asio::cancellation_signal signal;
  testing::internal::CaptureStderr();
  auto done = boost::asio::co_spawn(runtime.executor(), std::move(handling),
                                    boost::asio::bind_cancellation_slot(signal.slot(), boost::asio::use_future));
  for (int i = 0; i < 1000 && !rest.edit_held; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(rest.edit_held);
  boost::asio::post(runtime.executor(), [&] { signal.emit(boost::asio::cancellation_type::terminal); });
  EXPECT_EQ(done.wait_for(10s), std::future_status::ready);
  done.get();
  return testing::internal::GetCapturedStderr();
}

}  // namespace corvane::test
