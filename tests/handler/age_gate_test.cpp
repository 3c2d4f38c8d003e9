// The age gate's rule, case by case.
#include "handler/age_gate.h"

#include <gtest/gtest.h>

namespace corvane::handler {
namespace {

using discord::ChannelKind;
using discord::ChannelState;

TEST(AgeGate, OnlyAnAgeRestrictedGuildChannelOrAThreadOfOne) {
  const ChannelState restricted{ChannelKind::guild, true, 0};
  const ChannelState open{ChannelKind::guild, false, 0};
  struct Case {
    const char* what;
    Place place;
    bool allowed;
  };
  const Case cases[] = {
      {"age-restricted guild channel", {restricted, std::nullopt}, true},
      {"guild channel", {open, std::nullopt}, false},
      {"unknown channel", {std::nullopt, std::nullopt}, false},
      {"thread of an age-restricted channel", {ChannelState{ChannelKind::thread, false, 1}, restricted}, true},
      {"thread of another channel, flagged itself", {ChannelState{ChannelKind::thread, true, 1}, open}, false},
      {"thread whose parent is unknown", {ChannelState{ChannelKind::thread, true, 1}, std::nullopt}, false},
      {"thread whose parent is a flagged thread", {ChannelState{ChannelKind::thread, false, 1}, ChannelState{ChannelKind::thread, true, 2}}, false},
      {"direct message, flagged", {ChannelState{ChannelKind::direct, true, 0}, std::nullopt}, false},
      {"another kind, flagged", {ChannelState{ChannelKind::other, true, 0}, std::nullopt}, false},
      {"guild channel with a flagged parent", {open, restricted}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(age_restricted(c.place), c.allowed) << c.what;
}

}  // namespace
}  // namespace corvane::handler
