// A channel the map does not know is asked of Discord once, and the answer, a refusal included,
// is kept; no answer is not kept.
#include "discord/channel_lookup.h"
#include "net_fixture.h"

namespace corvane::discord {
namespace {

using ChannelLookup = DiscordNet;

TEST_F(ChannelLookup, AnUnknownChannelIsAskedOnceAndTheAnswerKept) {
  auto rest = make_rest("Bot secret", endpoint(500ms));
  Channels channels;
  channels.put({10, 900, {ChannelKind::guild, true, 0}});
  fake_->answer("GET", "/api/v8/channels/20", {200, R"({"id":"20","type":11,"guild_id":"900","parent_id":"10"})"});
  fake_->answer("GET", "/api/v8/channels/30", {403, R"({"code":50001,"message":"Missing Access"})"});
  fake_->answer("GET", "/api/v8/channels/40", {200, "", {}, true});  // no answer within the bound

  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(run(channel_state(channels, *rest, 10)), (ChannelState{ChannelKind::guild, true, 0}));
    EXPECT_EQ(run(channel_state(channels, *rest, 20)), (ChannelState{ChannelKind::thread, false, 10}));
    EXPECT_EQ(run(channel_state(channels, *rest, 30)), (ChannelState{ChannelKind::other, false, 0}));
  }
  EXPECT_EQ(run(channel_state(channels, *rest, 40)), std::nullopt);
  fake_->answer("GET", "/api/v8/channels/40", {200, R"({"id":"40","type":1})"});
  EXPECT_EQ(run(channel_state(channels, *rest, 40)), (ChannelState{ChannelKind::direct, false, 0}));

  std::vector<std::string> asked;
  for (const auto& request : fake_->requests()) asked.push_back(request.method + " " + request.target);
  EXPECT_EQ(asked, (std::vector<std::string>{"GET /api/v8/channels/20", "GET /api/v8/channels/30",
                                             "GET /api/v8/channels/40", "GET /api/v8/channels/40"}));
  EXPECT_EQ(fake_->requests()[0].header("authorization"), "Bot secret");
}

}  // namespace
}  // namespace corvane::discord
