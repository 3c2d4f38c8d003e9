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

TEST(Settings, TheRedisUrlIsReadAndABadOneIsFatalWithoutItsText) {
  EXPECT_EQ(read({})->redis, std::nullopt);
  EXPECT_EQ(read({{"CORVANE_REDIS_URL", ""}})->redis, std::nullopt);
  EXPECT_EQ(read({{"CORVANE_REDIS_URL", "redis://:pw@redis:6380/2"}})->redis,
            (coord::RedisAddress{"redis", 6380, 2, std::nullopt, "pw"}));
  auto settings = read({{"CORVANE_REDIS_URL", "redis://bot:secret@redis:port"}});
  ASSERT_FALSE(settings);
  EXPECT_EQ(settings.error().description, "Invalid CORVANE_REDIS_URL");
  EXPECT_EQ(settings.error().causes, std::vector<std::string>{"the port is not a number from 1 to 65535"});
}

}  // namespace
}  // namespace corvane
