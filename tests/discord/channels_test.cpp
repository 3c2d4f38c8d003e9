// The channel map: what the gateway's guild, channel and thread events put in it and take out,
// and the channel an interaction names.
#include "data_file.h"
#include "discord/channels.h"
#include "discord/gateway_session.h"
#include "discord/interaction.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace corvane::discord {
namespace {

// Feeds one dispatch through a shard's session, as the client does, and applies what it says.
void dispatch(GatewaySession& session, Channels& channels, const std::string& payload) {
  // One payload may give several actions; the channel changes are applied in the order the session
  // returned them, and the rest are dropped, since no connection is there to act on them.
  for (auto& action : session.on_payload(payload))
    if (auto* update = std::get_if<UpdateChannels>(&action)) channels.apply(update->change);
}
// The frame is built by joining text, so `d` must already be valid JSON and `type` must need no
// escaping. The sequence is 3 in every frame; the map does not depend on it.
std::string event(std::string_view type, std::string_view d) {
  return "{\"op\":0,\"s\":3,\"t\":\"" + std::string(type) + "\",\"d\":" + std::string(d) + "}";
}

TEST(Channels, GuildAndChannelEventsKeepTheMapCurrent) {
  GatewaySession session("Bot x");
  Channels channels;
  dispatch(session, channels, data_file("guild_create.json"));
  using K = ChannelKind;
  // A state is the kind, the age-restricted flag and the parent's id, 0 standing for no parent.
  // Thread 911 hangs under channel 902 and thread 912 under 901, while 906 must not be in the map.
  const std::pair<Snowflake, std::optional<ChannelState>> filled[] = {
      {901, ChannelState{K::guild, false, 950}}, {902, ChannelState{K::guild, true, 0}},
      {903, ChannelState{K::guild, true, 0}},    {904, ChannelState{K::other, true, 0}},
      {905, ChannelState{K::guild, false, 0}},   {911, ChannelState{K::thread, false, 902}},
      {912, ChannelState{K::thread, false, 901}}, {906, std::nullopt},
  };
  // Looks up absent ids too: 906 compares equal only if find gives nullopt.
  for (const auto& [id, state] : filled) EXPECT_EQ(channels.find(id), state) << id;
  // Eight rows less the absent 906 make seven, so an entry the table does not list would show
  // here.
  EXPECT_EQ(channels.size(), 7u);

  // The update carries no parent_id, so the new state has parent 0, and the entry for 902 is
  // replaced, not added a second time.
  dispatch(session, channels, event("CHANNEL_UPDATE", R"({"id":"902","type":0,"guild_id":"900","nsfw":false})"));
  EXPECT_EQ(channels.find(902), (ChannelState{K::guild, false, 0})) << "the flag cleared at once";
  dispatch(session, channels, event("THREAD_DELETE", R"({"id":"911","type":11,"guild_id":"900","parent_id":"902"})"));
  EXPECT_EQ(channels.find(911), std::nullopt);
  // The listed thread has no guild_id of its own; the one beside the list has to be used, or the
  // later GUILD_DELETE would leave 913 behind.
  dispatch(session, channels,
           event("THREAD_LIST_SYNC", R"({"guild_id":"900","threads":[{"id":"913","type":11,"parent_id":"903"}]})"));
  EXPECT_EQ(channels.find(913), (ChannelState{K::thread, false, 903}));
  dispatch(session, channels, event("CHANNEL_CREATE", R"({"id":"801","type":0,"guild_id":"800","nsfw":true})"));
  dispatch(session, channels, event("CHANNEL_DELETE", R"({"id":"905","type":2,"guild_id":"900"})"));
  EXPECT_EQ(channels.find(905), std::nullopt);

  // A guild that goes takes its channels along, and only its own.
  dispatch(session, channels, event("GUILD_DELETE", R"({"id":"900","unavailable":true})"));
  // The seven channels lost 911 and 905 and gained 913 and 801, so seven stood here before the
  // delete. Six belonged to guild 900, which leaves 801 of guild 800. The "unavailable" flag does
  // not spare them.
  EXPECT_EQ(channels.size(), 1u);
  EXPECT_EQ(channels.find(801), (ChannelState{K::guild, true, 0}));

  // Other dispatches change nothing.
  for (const char* type : {"MESSAGE_CREATE", "TYPING_START", "GUILD_UPDATE"})
    EXPECT_EQ(decode_channel_change(type, boost::json::parse(R"({"id":"801","type":0})")), std::nullopt) << type;
}

TEST(Channels, AnInteractionCarriesTheChannelItNamesAlone) {
  // Swaps the channel object in a recorded interaction and leaves its other fields as they are, so
  // the id in the new object is what decides whether it matches the channel the interaction names.
  auto with_channel = [](std::string_view channel) {
    auto value = boost::json::parse(data_file("interaction_slash_command.json"));
    value.as_object()["channel"] = boost::json::parse(channel);
    return decode_interaction(value);
  };
  auto thread = with_channel(R"({"id":"66","type":11,"nsfw":false,"parent_id":"902","guild_id":"900"})");
  ASSERT_TRUE(thread);
  ASSERT_TRUE(thread->channel);
  EXPECT_EQ(thread->channel->state, (ChannelState{ChannelKind::thread, false, 902}));
  EXPECT_EQ(thread->channel->guild, 900u);

  auto dm = with_channel(R"({"id":"66","type":1})");
  // Both levels are checked before the reads below: an empty optional must end the test here, not
  // be dereferenced.
  ASSERT_TRUE(dm && dm->channel);
  EXPECT_EQ(dm->channel->state.kind, ChannelKind::direct);

  auto other = with_channel(R"({"id":"67","type":0,"nsfw":true})");
  // The interaction itself still decodes; a mismatched channel object leaves just the optional
  // channel empty.
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->channel) << "an object for another channel is not taken";
}

}  // namespace
}  // namespace corvane::discord
