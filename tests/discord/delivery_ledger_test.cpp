// The low-water mark of a session's handled messages, and the ids that go along above it.
#include "discord/delivery_ledger.h"

#include <gtest/gtest.h>

namespace corvane::discord {
namespace {

using Ids = std::vector<Snowflake>;

TEST(DeliveryLedger, TheResumeSequenceStaysBelowEveryUnhandledMessage) {
  DeliveryLedger ledger;
  ledger.new_session();
  EXPECT_EQ(ledger.resume_sequence(1), 1);  // READY only: nothing to replay
  auto a = ledger.delivered(2, 100);
  auto b = ledger.delivered(3, 101);
  auto c = ledger.delivered(5, 102);  // sequence 4 was some other event
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(ledger.resume_sequence(6), 1);

  ledger.finished(*b);  // done before the older one: it goes along by id
  EXPECT_EQ(ledger.resume_sequence(6), 1);
  EXPECT_EQ(ledger.handled_above(), Ids{101});

  ledger.finished(*a);
  EXPECT_EQ(ledger.resume_sequence(6), 4);
  EXPECT_EQ(ledger.handled_above(), Ids{});

  ledger.finished(*c);
  EXPECT_EQ(ledger.resume_sequence(6), 6);
  ledger.finished(*c);  // twice changes nothing
  EXPECT_EQ(ledger.resume_sequence(7), 7);

  // A message at sequence 0 unhandled: the mark is 0, which a save can write and a load read.
  DeliveryLedger first;
  first.new_session();
  ASSERT_TRUE(first.delivered(0, 100));
  EXPECT_EQ(first.resume_sequence(0), 0);
}

TEST(DeliveryLedger, AReplaySkipsWhatWasHandledAndKeepsItWhileItLiesAboveTheMark) {
  DeliveryLedger ledger;
  ledger.restore({101, 105});  // saved at sequence 2
  auto cut = ledger.delivered(3, 100);  // handling was cut: handled again
  ASSERT_TRUE(cut);
  EXPECT_FALSE(ledger.delivered(4, 101));
  EXPECT_FALSE(ledger.delivered(4, 106));  // the same sequence twice
  auto later = ledger.delivered(6, 107);
  ASSERT_TRUE(later);
  // Saved now, 101 and 105 (not brought yet) must still be named.
  EXPECT_EQ(ledger.resume_sequence(6), 2);
  EXPECT_EQ(ledger.handled_above(), (Ids{101, 105}));

  ledger.replay_over();  // RESUMED: 105 lay below the saved sequence after all
  EXPECT_EQ(ledger.handled_above(), Ids{101});
  ledger.finished(*cut);
  EXPECT_EQ(ledger.resume_sequence(6), 5);
  EXPECT_EQ(ledger.handled_above(), Ids{});

  // A skipped message with nothing unhandled below it is below the mark at once.
  DeliveryLedger quiet;
  quiet.restore({101});
  EXPECT_FALSE(quiet.delivered(4, 101));
  EXPECT_EQ(quiet.resume_sequence(4), 4);
  EXPECT_EQ(quiet.handled_above(), Ids{});
}

TEST(DeliveryLedger, ANewSessionForgetsTheOldOne) {
  DeliveryLedger ledger;
  ledger.restore({101});
  auto old = ledger.delivered(2, 100);
  ASSERT_TRUE(old);
  ledger.new_session();  // the resume was refused: identified afresh
  EXPECT_EQ(ledger.resume_sequence(1), 1);
  EXPECT_EQ(ledger.handled_above(), Ids{});
  auto fresh = ledger.delivered(2, 200);
  ASSERT_TRUE(fresh);
  ledger.finished(*old);  // a handling of the old session ends: no effect here
  EXPECT_EQ(ledger.resume_sequence(3), 1);
  EXPECT_TRUE(ledger.delivered(3, 101));  // no longer skipped
}

}  // namespace
}  // namespace corvane::discord
