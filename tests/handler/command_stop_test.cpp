// A command and the stop: one cut by it says that the bot is restarting, one that comes during it
// is told the same, and one that an earlier process took up goes on while its token lasts.
#include "handler/command_stop.h"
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
  auto rest = std::make_shared<test::StandInRest>(test::StandInRest::Behaviour{.hold_edits = true});
  const std::string err = test::cut_at_held_edit(runtime_, *rest, handler_.interaction({rest}, command()));
  EXPECT_NE(err.find("while stopping: the stop timeout passed"), std::string::npos) << err;
  EXPECT_EQ(rest->requests(), (std::vector<std::string>{deferred, "edit message", restarting}));
}

TEST_F(CommandStop, ACommandThatComesDuringTheStopIsDeferredAndToldTheSame) {
  auto rest = std::make_shared<test::StandInRest>();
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
    auto rest = std::make_shared<test::StandInRest>(test::StandInRest::Behaviour{.callback_refusal = c.refusal});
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
