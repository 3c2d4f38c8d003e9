// The handler and the message claims: a request message is handled only when claimed, and its
// claim ends as its handling does.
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

namespace corvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using discord::DiscordResult;
using discord::Snowflake;

// Answers every request at once, or holds each edit until it is cancelled; counts the requests.
class CountingRest final : public discord::Rest {
 public:
  // With hold_edits an edit stops at a point the test can see, so a cancellation sent after that
  // is sure to meet a handling in progress.
  explicit CountingRest(bool hold_edits = false) : hold_edits_(hold_edits) {}

  asio::awaitable<DiscordResult<unsigned>> broadcast_typing(Snowflake) override {
    ++requests;
    co_return 204u;
  }
  asio::awaitable<DiscordResult<discord::Message>> edit_message(Snowflake channel, Snowflake message,
                                                                std::string) override {
    ++requests;
    if (hold_edits_) {
      // The flag goes up before the wait, because once suspended the coroutine can tell the test
      // nothing. The hour is far beyond the time a test waits, so in practice a cancellation ends
      // async_wait, which then throws and skips the co_return below.
      edit_held = true;
      asio::steady_timer forever{co_await asio::this_coro::executor, std::chrono::hours(1)};
      co_await forever.async_wait(asio::use_awaitable);
    }
    co_return discord::Message{message, channel, ".p"};
  }
  asio::awaitable<DiscordResult<discord::Message>> send_files(Snowflake, std::vector<discord::AttachmentFile>,
                                                              discord::CreateMessage) override {
    ++requests;
    co_return discord::Error{"not expected", {}};
  }
  // Commands are not these tests' matter: any of their requests is counted and refused.
  asio::awaitable<DiscordResult<std::string>> get_global_commands(Snowflake) override {
    ++requests;
    co_return discord::Error{"not expected", {}};
  }
  asio::awaitable<DiscordResult<void>> overwrite_global_commands(Snowflake, std::string) override {
    ++requests;
    co_return discord::Error{"not expected", {}};
  }
  asio::awaitable<DiscordResult<void>> answer_interaction(Snowflake, std::string, std::string) override {
    ++requests;
    co_return discord::Error{"not expected", {}};
  }
  asio::awaitable<DiscordResult<discord::Message>> send_followup(Snowflake, std::string, std::vector<discord::AttachmentFile>,
                                                                 discord::CreateMessage) override {
    ++requests;
    co_return discord::Error{"not expected", {}};
  }
  asio::awaitable<DiscordResult<discord::Message>> edit_original_response(Snowflake, std::string,
                                                                          std::string) override {
    ++requests;
    co_return discord::Error{"not expected", {}};
  }

  // Atomic, as is edit_held, since the coroutine writes them on the runtime while the test reads
  // from its own thread.
  std::atomic<int> requests{0};
  std::atomic<bool> edit_held{false};

 private:
  bool hold_edits_;
};

// Gives each message or not, as told, and records how each claim ended.
class RecordedClaims final : public discord::MessageClaims {
 public:
  explicit RecordedClaims(bool give) : give_(give) {}

  asio::awaitable<bool> claim(Snowflake message) override {
    // Recorded before the answer, so a refused claim leaves a trace too: with give_ false the list
    // reads "claim 7".
    record("claim " + std::to_string(message));
    co_return give_;
  }
  void finished(Snowflake message) override { record("finished " + std::to_string(message)); }
  void released(Snowflake message) override { record("released " + std::to_string(message)); }

  std::vector<std::string> calls() {
    std::lock_guard lock{mutex_};
    return calls_;
  }

 private:
  void record(std::string call) {
    std::lock_guard lock{mutex_};
    calls_.push_back(std::move(call));
  }
  bool give_;
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Each test keeps a shared pointer to the claims and the REST handle it passes in, so it can read
// afterwards what the handler did with them. The handlings run on runtime_, while the test's
// thread waits on a future.
class HandlerClaims : public ::testing::Test {
 protected:
  // A request whose one link has no artwork number: typing, the edit before and the edit after, a
  // warn line, and nothing to fetch.
  static discord::Message request(std::string content = ".p https://www.pixiv.net/artworks/") { return discord::Message{7, 3, std::move(content)}; }

  static Handler handler(std::shared_ptr<discord::MessageClaims> claims) {
    return Handler(fetch::FetchTransport::create(net::TrustRoots::load()), std::move(claims));
  }

  void handle(Handler& handler, std::shared_ptr<discord::Rest> rest, discord::Message message) {
    auto done = asio::co_spawn(runtime_.executor(), handler.message({std::move(rest)}, std::move(message)),
                               asio::use_future);
    // The wait is bounded so that a handling that hangs fails the test rather than blocking it.
    // get() then rethrows any exception that left the coroutine, which would otherwise go
    // unnoticed.
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    done.get();
  }

  Runtime runtime_{1};
};

TEST_F(HandlerClaims, AMessageClaimedElsewhereIsLeftAloneSilently) {
  auto claims = std::make_shared<RecordedClaims>(false);
  auto rest = std::make_shared<CountingRest>();
  Handler refused = handler(claims);
  testing::internal::CaptureStderr();
  // Three messages with id 7 go in and one claim comes out. The first has the trigger and a link,
  // the second has neither and the third has no link, so the last two never reach claim(). A
  // refused claim is not ended either: no finished or released follows it.
  handle(refused, rest, request());
  handle(refused, rest, request("not a request"));
  handle(refused, rest, request(".p no link"));  // not claimed either
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(rest->requests, 0);
  EXPECT_EQ(claims->calls(), std::vector<std::string>{"claim 7"});
}

TEST_F(HandlerClaims, AHandlingThatEndsMarksItsMessageFinishedEndedEarlyOrNot) {
  auto claims = std::make_shared<RecordedClaims>(true);
  auto rest = std::make_shared<CountingRest>();
  Handler given = handler(claims);
  handle(given, rest, request());
  EXPECT_GE(rest->requests, 2);  // both edits, and typing maybe
  // This transport holds a FetchError in place of a working one, so the handling ends early. Its
  // claim still ends as finished; a release is expected of the cancelled handling in the next
  // test.
  Handler broken(Handler::Transport(fetch::FetchError{fetch::FetchError::Kind::SetupFailed, "", "no transport"}), claims);
  testing::internal::CaptureStderr();
  handle(broken, rest, request());
  EXPECT_NE(testing::internal::GetCapturedStderr(), "");  // its early-end line
  // Both handlers share one claims object that gives id 7 each time, so each claim must be
  // followed by its own end before the next begins.
  EXPECT_EQ(claims->calls(), (std::vector<std::string>{"claim 7", "finished 7", "claim 7", "finished 7"}));
}

TEST_F(HandlerClaims, AHandlingCutByTheStopReleasesItsMessage) {
  auto claims = std::make_shared<RecordedClaims>(true);
  auto rest = std::make_shared<CountingRest>(true);
  Handler given = handler(claims);
  // The signal must outlive the handling, whose cancellation slot belongs to it, and the posted
  // lambda, which holds it by reference.
  asio::cancellation_signal signal;
  testing::internal::CaptureStderr();
  auto done = asio::co_spawn(runtime_.executor(), given.message({rest}, request()),
                             asio::bind_cancellation_slot(signal.slot(), asio::use_future));
  // Polls 1000 times at 5 ms, about 5 seconds at most. A cancellation sent before the edit is held
  // could cut the handling at another step, even before its claim.
  for (int i = 0; i < 1000 && !rest->edit_held; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(rest->edit_held);
  // The client cuts a handling so: a terminal cancellation emitted on the runtime.
  asio::post(runtime_.executor(), [&] { signal.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  // get() must not throw: the handling takes the cancellation in, writes its line, releases the
  // claim and returns normally.
  done.get();
  EXPECT_NE(testing::internal::GetCapturedStderr().find("while stopping: the stop timeout passed"), std::string::npos);
  EXPECT_EQ(claims->calls(), (std::vector<std::string>{"claim 7", "released 7"}));
}

}  // namespace
}  // namespace corvane
