// The handler and the message claims: a request message is handled only when claimed, and its
// claim ends as its handling does.
#include "handler/handler.h"
#include "stand_in_rest.h"

#include "net/tls_context.h"
#include "runtime/runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <future>
#include <mutex>

namespace corvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using discord::Snowflake;

// Gives each message or not, as told, and records how each claim ended.
class RecordedClaims final : public discord::MessageClaims {
 public:
  explicit RecordedClaims(bool give) : give_(give) {}

  asio::awaitable<bool> claim(Snowflake message) override {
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
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    done.get();
  }

  Runtime runtime_{1};
};

TEST_F(HandlerClaims, AMessageClaimedElsewhereIsLeftAloneSilently) {
  auto claims = std::make_shared<RecordedClaims>(false);
  auto rest = std::make_shared<test::StandInRest>();
  Handler refused = handler(claims);
  testing::internal::CaptureStderr();
  handle(refused, rest, request());
  handle(refused, rest, request("not a request"));
  handle(refused, rest, request(".p no link"));  // not claimed either
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(rest->requests().empty());
  EXPECT_EQ(claims->calls(), std::vector<std::string>{"claim 7"});
}

TEST_F(HandlerClaims, AHandlingThatEndsMarksItsMessageFinishedEndedEarlyOrNot) {
  auto claims = std::make_shared<RecordedClaims>(true);
  auto rest = std::make_shared<test::StandInRest>();
  Handler given = handler(claims);
  handle(given, rest, request());
  EXPECT_GE(rest->requests().size(), 2u);  // both edits, and typing maybe
  Handler broken(Handler::Transport(fetch::FetchError{fetch::FetchError::Kind::SetupFailed, "", "no transport"}), claims);
  testing::internal::CaptureStderr();
  handle(broken, rest, request());
  EXPECT_NE(testing::internal::GetCapturedStderr(), "");  // its early-end line
  EXPECT_EQ(claims->calls(), (std::vector<std::string>{"claim 7", "finished 7", "claim 7", "finished 7"}));
}

TEST_F(HandlerClaims, AHandlingCutByTheStopReleasesItsMessage) {
  auto claims = std::make_shared<RecordedClaims>(true);
  auto rest = std::make_shared<test::StandInRest>(test::StandInRest::Behaviour{.hold_edits = true});
  Handler given = handler(claims);
  const std::string err = test::cut_at_held_edit(runtime_, *rest, given.message({rest}, request()));
  EXPECT_NE(err.find("while stopping: the stop timeout passed"), std::string::npos);
  EXPECT_EQ(claims->calls(), (std::vector<std::string>{"claim 7", "released 7"}));
}

}  // namespace
}  // namespace corvane
