// The settings read from the environment: defaults, the state folder's two sources, and the
// refusal of a stop timeout that is not a whole number of seconds in range.
#include "main/settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace corvane {
namespace {

using namespace std::chrono_literals;

boost::system::result<Settings, startup::Fatal> read(const std::map<std::string, std::string>& environment) {
  return read_settings([&](const char* name) -> const char* {
    auto it = environment.find(name);
    return it == environment.end() ? nullptr : it->second.c_str();
  });
}

TEST(Settings, DefaultsAndTheStateFolder) {
  struct Case {
    std::map<std::string, std::string> environment;
    std::chrono::seconds stop_timeout;
    std::optional<std::string> state_dir;
  } cases[] = {
      {{}, 20s, std::nullopt},
      {{{"CORVANE_STOP_TIMEOUT", "0"}, {"CORVANE_STATE_DIR", ""}}, 0s, std::nullopt},
      {{{"CORVANE_STOP_TIMEOUT", "3600"}}, 3600s, std::nullopt},
      {{{"CORVANE_STOP_TIMEOUT", ""}, {"STATE_DIRECTORY", "/var/lib/corvane"}}, 20s, "/var/lib/corvane"},
      // systemd lists one folder per StateDirectory= entry.
      {{{"STATE_DIRECTORY", "/var/lib/corvane:/var/lib/other"}}, 20s, "/var/lib/corvane"},
      {{{"STATE_DIRECTORY", "/var/lib/corvane"}, {"CORVANE_STATE_DIR", "/srv/state"}}, 20s, "/srv/state"},
  };
  for (const auto& c : cases) {
    auto settings = read(c.environment);
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->stop_timeout, c.stop_timeout);
    EXPECT_EQ(settings->state_dir, c.state_dir);
  }
}

TEST(Settings, AStopTimeoutOutOfRangeIsFatal) {
  for (std::string bad : {"-1", "3601", "20s", " 20", "2.5", "twenty", "99999999999999999999"}) {
    auto settings = read({{"CORVANE_STOP_TIMEOUT", bad}});
    ASSERT_FALSE(settings) << bad;
    EXPECT_EQ(settings.error().description, "Invalid CORVANE_STOP_TIMEOUT: \"" + bad + "\"");
    EXPECT_EQ(settings.error().causes,
              std::vector<std::string>{"expected a whole number of seconds from 0 to 3600"});
  }
}

TEST(Settings, TheCommandsAreOnOnlyWhenAskedPlainly) {
  struct Case {
    std::map<std::string, std::string> environment;
    bool enabled;
    std::chrono::seconds time_limit;
  } cases[] = {
      {{}, false, 840s},
      {{{"CORVANE_COMMANDS", ""}}, false, 840s},
      {{{"CORVANE_COMMANDS", "1"}}, true, 840s},
      {{{"CORVANE_COMMANDS", "true"}, {"CORVANE_COMMAND_TIMEOUT", "2"}}, true, 2s},
      {{{"CORVANE_COMMAND_TIMEOUT", "840"}}, false, 840s},
  };
  for (const auto& c : cases) {
    auto settings = read(c.environment);
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->commands.enabled, c.enabled);
    EXPECT_EQ(settings->commands.time_limit, c.time_limit);
  }
  // Anything else is a mistake to report, not a quiet "off".
  for (std::string bad : {"0", "false", "yes", "TRUE", "1 ", "on"}) {
    auto settings = read({{"CORVANE_COMMANDS", bad}});
    ASSERT_FALSE(settings) << bad;
    EXPECT_EQ(settings.error().description, "Invalid CORVANE_COMMANDS: \"" + bad + "\"");
  }
  for (std::string bad : {"0", "841", "60s", "-5"}) {
    auto settings = read({{"CORVANE_COMMAND_TIMEOUT", bad}});
    ASSERT_FALSE(settings) << bad;
    EXPECT_EQ(settings.error().description, "Invalid CORVANE_COMMAND_TIMEOUT: \"" + bad + "\"");
  }
}

}  // namespace
}  // namespace corvane
