// The bot's commands: the set it registers, byte for byte; Discord's answer for that set counts as
// the same (so a restart does not overwrite it); the answer's text; when ".p" cannot work.
#include "discord/gateway_session.h"
#include "handler/commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace corvane::handler {
namespace {

std::string data_file(const char* name) {
  std::ifstream in{std::string(CORVANE_SOURCE_DIR) + "/tests/handler/data/" + name, std::ios::binary};
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(Commands, TheRegisteredSetAndDiscordsCopyOfIt) {
  EXPECT_EQ(discord::commands_json(wanted_commands()), data_file("commands_put.json"));
  // What GET answers once that set is registered: ids, versions, permissions and defaults added.
  auto held = discord::decode_commands(data_file("commands_get.json"));
  ASSERT_TRUE(held);
  EXPECT_TRUE(discord::same_commands(wanted_commands(), *held));
}

// With more than one page a work, /pixiv takes `pages` up to that: a new setting is a new set, which
// the next start registers, and Discord's copy with its bounds counts as the same.
TEST(Commands, ThePagesOptionComesWithMoreThanOnePage) {
  EXPECT_EQ(wanted_commands(1), wanted_commands());
  const std::string json = discord::commands_json(wanted_commands(12));
  EXPECT_NE(json.find(R"(,{"type":4,"name":"pages","description":"How many pages of each work to post",)"
                      R"("required":false,"min_value":1,"max_value":12}]}])"),
            std::string::npos) << json;
  EXPECT_FALSE(discord::same_commands(wanted_commands(12), wanted_commands(20)));
  EXPECT_FALSE(discord::same_commands(wanted_commands(12), wanted_commands()));
  std::string held = data_file("commands_get.json");
  const std::string links_option = R"("required":true})";
  held.insert(held.find(links_option) + links_option.size(),
              R"(,{"type":4,"name":"pages","name_localizations":null,"description":"How many pages of each work to post",)"
              R"("description_localizations":null,"min_value":1,"max_value":12})");
  auto decoded = discord::decode_commands(held);
  ASSERT_TRUE(decoded) << held;
  EXPECT_TRUE(discord::same_commands(wanted_commands(12), *decoded));
}

TEST(Commands, Summary) {
  struct Case {
    std::size_t images, links;
    std::string_view text;
  } cases[] = {{2, 1, "2 images from 1 link"}, {1, 3, "1 image from 3 links"}, {0, 2, "0 images from 2 links"}};
  for (const auto& c : cases) EXPECT_EQ(summary(c.images, c.links), c.text);
}

TEST(Commands, OnlyTheCommandsWorkWhenVersion10GoesWithoutMessageContent) {
  using discord::ApiVersion;
  constexpr auto without = discord::gateway_intents_v10 & ~discord::message_content_intent;
  struct Case {
    bool commands;
    ApiVersion version;
    std::uint64_t intents;
    bool only;
  } cases[] = {
      {true, ApiVersion::v10, without, true},
      {true, ApiVersion::v10, discord::gateway_intents_v10, false},  // what the bot asks for today
      {false, ApiVersion::v10, without, false},
      {true, ApiVersion::v8, discord::gateway_intents, false},  // version 8 sends message text anyway
  };
  for (const auto& c : cases) EXPECT_EQ(commands_only(c.commands, c.version, c.intents), c.only);
}

}  // namespace
}  // namespace corvane::handler
