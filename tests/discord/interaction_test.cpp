// Interactions and application commands as Discord writes them: what the bot reads of an
// INTERACTION_CREATE, what it refuses to read, and when two command sets are the same.
#include "data_file.h"
#include "discord/application_commands.h"
#include "discord/gateway_session.h"
#include "discord/interaction.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace corvane::discord {
namespace {

// The parser throws on malformed JSON, so an empty result here is a refusal by decode_interaction
// itself. Texts given to it have to be valid JSON.
std::optional<Interaction> decode(std::string_view json) { return decode_interaction(boost::json::parse(json)); }

TEST(Interaction, AMessageCommandCarriesItsTargetMessage) {
  auto interaction = decode(data_file("interaction_message_command.json"));
  ASSERT_TRUE(interaction);
  EXPECT_EQ(interaction->id, 8801u);
  EXPECT_EQ(interaction->application_id, 1u);
  // Dots, underscores and hyphens are accepted inside a token. The refusals further down concern a
  // token made only of dots or one that begins with a hyphen.
  EXPECT_EQ(interaction->token, "aW50ZXJhY3Rpb24.token_8801-x");
  EXPECT_EQ(interaction->channel_id, 66u);
  EXPECT_EQ(interaction->command_type, CommandType::message);
  EXPECT_EQ(interaction->command, "Repost pixiv images");
  ASSERT_TRUE(interaction->target);
  EXPECT_EQ(interaction->target->id, 78u);
  EXPECT_EQ(interaction->target->channel_id, 66u);
  EXPECT_EQ(interaction->target->content,
            ".p https://www.pixiv.net/artworks/102580488 https://www.pixiv.net/en/artworks/3");
  // Wider than 32 bits, so the permissions need a 64-bit value to arrive whole.
  EXPECT_EQ(interaction->app_permissions, 2248473465843265u);
  EXPECT_TRUE(*interaction->app_permissions & manage_messages_permission);
}

TEST(Interaction, ASlashCommandCarriesItsStringOptions) {
  auto interaction = decode(data_file("interaction_slash_command.json"));
  ASSERT_TRUE(interaction);
  EXPECT_EQ(interaction->command_type, CommandType::chat_input);
  EXPECT_EQ(interaction->command, "pixiv");
  EXPECT_FALSE(interaction->target);
  EXPECT_EQ(interaction->option("links"), "https://www.pixiv.net/artworks/4 <https://www.pixiv.net/en/artworks/3>");
  // An option that was not sent gives no value, which a caller can tell from one sent empty.
  EXPECT_EQ(interaction->option("other"), std::nullopt);
  // The permissions are known and none is set. An unset optional would not compare equal to 0.
  EXPECT_EQ(interaction->app_permissions, 0u);
}

TEST(Interaction, IntegerOptionsAndTheAttachmentLimit) {
  auto interaction = decode(
      R"({"application_id":"1","channel_id":"66","attachment_size_limit":26214400,"data":{"id":"5002","name":"pixiv",)"
      R"("options":[{"name":"links","type":3,"value":"x"},{"name":"pages","type":4,"value":12},)"
      R"({"name":"odd","type":4,"value":"12"}],"type":1},"id":"8802","token":"t","type":2})");
  ASSERT_TRUE(interaction);
  // Each accessor answers for its own kind of option: integer() gives nothing for the string
  // "links", and option() nothing for the number "pages". "odd" claims type 4 but holds a string,
  // so its value decides against it.
  EXPECT_EQ(interaction->integer("pages"), 12);
  EXPECT_EQ(interaction->integer("links"), std::nullopt);
  EXPECT_EQ(interaction->integer("odd"), std::nullopt);  // no number
  EXPECT_EQ(interaction->option("pages"), std::nullopt);
  // 26214400 bytes are 25 MiB. An interaction that names no limit leaves the member unset, as the
  // last check shows.
  EXPECT_EQ(interaction->attachment_size_limit, 26214400u);
  EXPECT_EQ(decode(data_file("interaction_slash_command.json"))->attachment_size_limit, std::nullopt);
}

TEST(Interaction, WhatIsNotACommandOrCouldMisleadARequestIsRefused) {
  const std::string slash = data_file("interaction_slash_command.json");
  // Returns a fresh copy of the slash command with the first match of `from` replaced, so each
  // case differs from an accepted interaction by one edit.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string text = slash;
    const auto at = text.find(from);
    // Guards the table: if the data file changes and the text is no longer found, the test fails
    // instead of trying an unedited interaction.
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  // The "version" behind the type picks out the interaction's own type, as the command inside it
  // has a type too. The token becomes part of a request path, so characters such as "/", "%" and
  // "?" would change where the request goes.
  const std::string cases[] = {
      with(R"("type":2,"version")", R"("type":1,"version")"),  // a ping
      with(R"("type":2,"version")", R"("type":3,"version")"),  // a component
      with(R"("type":2,"version")", R"("type":4,"version")"),  // autocomplete
      with(R"("type":1},)", R"("type":2},)"),                // a user command
      with(R"("token":"tok-8802")", R"("token":"tok/../../channels/66/messages")"),
      with(R"("token":"tok-8802")", R"("token":"tok%2F8802")"),
      with(R"("token":"tok-8802")", R"("token":"tok?x=1")"),
      with(R"("token":"tok-8802")", R"("token":"")"),
      with(R"("token":"tok-8802")", R"("token":".")"),  // dot segments: the path would change
      with(R"("token":"tok-8802")", R"("token":"..")"),
      with(R"("token":"tok-8802")", R"("token":"-x")"),
      with(R"("token":"tok-8802")", R"("token":8802)"),
      with(R"("channel_id":"66",)", ""),
      with(R"("application_id":"1",)", ""),
      with(R"("id":"8802",)", ""),
      with(R"("options":[)", R"("options":"links","list":[)"),  // options not a list
  };
  for (const auto& text : cases) EXPECT_FALSE(decode(text)) << text;
  // A message command whose target is not among the resolved messages has nothing to read.
  std::string message = data_file("interaction_message_command.json");
  // 16 is the length of the text replaced. The message 78 is still among the resolved ones, but
  // the target now names 79.
  message.replace(message.find(R"("target_id":"78")"), 16, R"("target_id":"79")");
  EXPECT_FALSE(decode(message));
}

TEST(Interaction, TheGatewayDeliversCommandsAndKeepsTheApplication) {
  GatewaySession session{"Bot t", "wss://gw", ApiVersion::v10};
  session.on_connected();
  session.on_payload(R"({"op":10,"d":{"heartbeat_interval":41250}})");
  // The application is not known until READY names it.
  EXPECT_EQ(session.application_id(), std::nullopt);
  session.on_payload(R"({"op":0,"s":1,"t":"READY","d":{"v":10,"session_id":"s","application":{"id":"4242","flags":0}}})");
  EXPECT_EQ(session.application_id(), 4242u);

  // The stored interaction becomes the "d" of a dispatch, so the decoder is reached by way of the
  // session.
  auto actions = session.on_payload(R"({"op":0,"s":2,"t":"INTERACTION_CREATE","d":)" +
                                    data_file("interaction_slash_command.json") + "}");
  ASSERT_EQ(actions.size(), 1u);
  const auto* delivered = std::get_if<DeliverInteraction>(&actions[0]);
  ASSERT_NE(delivered, nullptr);
  EXPECT_EQ(delivered->sequence, 2);
  EXPECT_EQ(delivered->interaction.id, 8802u);
  // A ping is not handed on, but its sequence counts.
  EXPECT_TRUE(session.on_payload(R"({"op":0,"s":3,"t":"INTERACTION_CREATE","d":{"type":1,"id":"1","token":"t"}})").empty());
  EXPECT_EQ(session.sequence(), 3);
}

TEST(Interaction, ARefusalAsAcknowledgedAndTheTimeOfAnId) {
  // Both the status 400 and the code 40060 are needed: the right code under 404 does not count,
  // nor does a body that is a bare number instead of an object.
  EXPECT_TRUE(refused_as_acknowledged(400, R"({"message":"Interaction has already been acknowledged.","code":40060})"));
  EXPECT_FALSE(refused_as_acknowledged(400, R"({"message":"Unknown interaction","code":10062})"));
  EXPECT_FALSE(refused_as_acknowledged(404, R"({"code":40060})"));
  EXPECT_FALSE(refused_as_acknowledged(400, "40060"));
  // Discord's own example: 175928847299117063 was made at 2016-04-30 11:18:25.796 UTC.
  EXPECT_EQ(snowflake_time(175928847299117063).time_since_epoch(), std::chrono::milliseconds{1'462'015'105'796});
}

TEST(ApplicationCommands, OverwriteBodyByteForByte) {
  const std::vector<ApplicationCommand> commands{
      {CommandType::message, "Say \"hi\"", "ignored for a message command", {}},
      {CommandType::chat_input, "echo", "Echo", {{string_option_type, "text", "What to say", true}}},
  };
  // A message command is written without its description and options, even if it has a description
  // set. Quotes in a name are escaped, and the members keep a fixed order.
  EXPECT_EQ(commands_json(commands),
            R"([{"type":3,"name":"Say \"hi\""},)"
            R"({"type":1,"name":"echo","description":"Echo","options":[{"type":3,"name":"text","description":"What to say","required":true}]}])");
}

TEST(ApplicationCommands, SameSetsDifferOnlyInWhatMatters) {
  const ApplicationCommand message{CommandType::message, "Repost", "", {}};
  const ApplicationCommand slash{CommandType::chat_input, "pixiv", "Repost", {{3, "links", "Links", true}}};
  const std::vector<ApplicationCommand> wanted{message, slash};
  // Edits a copy of the wanted set, so a row shows just what it changes.
  auto changed = [&](auto edit) {
    std::vector<ApplicationCommand> set = wanted;
    edit(set);
    return set;
  };
  struct Case {
    std::vector<ApplicationCommand> held;
    bool same;
  } cases[] = {
      {wanted, true},
      {{slash, message}, true},  // Discord's order
      {{message}, false},
      {{message, slash, ApplicationCommand{CommandType::chat_input, "extra", "x", {}}}, false},
      {{}, false},
      {changed([](auto& s) { s[1].description = "Other"; }), false},
      {changed([](auto& s) { s[1].name = "pixiv2"; }), false},
      {changed([](auto& s) { s[0].type = CommandType::user; }), false},
      {changed([](auto& s) { s[1].options[0].required = false; }), false},
      {changed([](auto& s) { s[1].options[0].type = 4; }), false},
      {changed([](auto& s) { s[1].options.clear(); }), false},
      {changed([](auto& s) { s[1].options.push_back({3, "more", "More", false}); }), false},
      {changed([](auto& s) { std::swap(s[0], s[1]); s[0].options.insert(s[0].options.begin(), {3, "a", "A", false}); }), false},
  };
  // The order of the commands does not matter, but a missing or extra command does, as does a
  // change to a type, name, description or option. In the last row the swapped order would be
  // accepted, and the added option makes the difference.
  for (const auto& c : cases) EXPECT_EQ(same_commands(wanted, c.held), c.same) << commands_json(c.held);

  // A command of two options: their order is part of it.
  ApplicationCommand two = slash;
  two.options.push_back({3, "size", "Size", false});
  ApplicationCommand swapped = two;
  std::swap(swapped.options[0], swapped.options[1]);
  EXPECT_TRUE(same_commands({message, two}, {two, message}));
  // Both sets hold the same options, and only their order within the command differs. Unlike the
  // order of commands, that makes them different.
  EXPECT_FALSE(same_commands({message, two}, {message, swapped}));

  // Two commands of one type and name: compared as multisets, whatever the order they came in.
  ApplicationCommand other = slash;
  other.description = "Other";
  EXPECT_TRUE(same_commands({slash, other, message}, {message, other, slash}));
  EXPECT_TRUE(same_commands({other, slash}, {slash, other}));
  // Every command of the first set is found in the second, so looking each one up would not be
  // enough.
  EXPECT_FALSE(same_commands({slash, slash}, {slash, other}));
  // Here each set contains every command of the other and the sizes agree. Only the counts differ:
  // slash twice and other once, against once and twice.
  EXPECT_FALSE(same_commands({slash, slash, other}, {slash, other, other}));
}

TEST(ApplicationCommands, DecodingFillsDiscordsDefaultsAndRefusesOtherShapes) {
  // The first command leaves out its type and the option's "required", which become chat_input and
  // false. The second has null for description and options, which become an empty text and an
  // empty list.
  auto decoded = decode_commands(
      R"([{"id":"9","name":"pixiv","description":"Repost","options":[{"type":3,"name":"links","description":"Links"}]},)"
      R"({"type":3,"name":"Repost","description":null,"options":null}])");
  ASSERT_TRUE(decoded);
  const std::vector<ApplicationCommand> expected{
      {CommandType::chat_input, "pixiv", "Repost", {{3, "links", "Links", false}}},
      {CommandType::message, "Repost", "", {}},
  };
  EXPECT_EQ(*decoded, expected);
  // One bad entry refuses the whole list. 4294967297 is 2 to the 32nd plus 1 and would turn into
  // the valid type 1 if cut to 32 bits; 4294967299 would likewise become 3, a string option. 1.0
  // is refused as it is no integer, and text that is not JSON gives an empty result, not an
  // exception.
  for (std::string_view bad : {R"({"name":"x"})", R"([1])", R"([{"name":5}])", R"([{"name":"x","type":"1"}])",
                               R"([{"name":"x","type":4294967297}])", R"([{"name":"x","type":1.0}])",
                               R"([{"name":"x","options":[{"type":4294967299,"name":"a","description":"b"}]}])",
                               R"([{"name":"x","options":[{"type":3,"name":"a","description":"b","required":"yes"}]}])",
                               "[", ""})
    EXPECT_FALSE(decode_commands(bad)) << bad;
}

}  // namespace
}  // namespace corvane::discord
