// Turns to identify in one process: one per bucket per spacing, in the order asked, and a wait
// that is cancelled gives up its place to those behind it.
#include "discord/identify_slots.h"
#include "runtime/runtime.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <future>

namespace corvane::discord {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Turn {
  boost::system::error_code error;
  Clock::time_point at;
};

asio::awaitable<Turn> timed_turn(InProcessIdentifySlots& slots, unsigned bucket) {
  auto error = co_await slots.take(bucket);
  co_return Turn{error, Clock::now()};
}

class IdentifyTurns : public ::testing::Test {
 protected:
  // Asks for a turn in `bucket`. Asked on one strand, the turns are asked in the order of these calls.
  std::future<Turn> take(InProcessIdentifySlots& slots, unsigned bucket, asio::cancellation_signal* cancel = nullptr) {
    if (cancel == nullptr) return asio::co_spawn(strand_, timed_turn(slots, bucket), asio::use_future);
    return asio::co_spawn(strand_, timed_turn(slots, bucket), asio::bind_cancellation_slot(cancel->slot(), asio::use_future));
  }

  void cancel(asio::cancellation_signal& signal) {
    asio::post(strand_, [&signal] { signal.emit(asio::cancellation_type::terminal); });
  }

  static Turn get(std::future<Turn>& turn) {
    if (turn.wait_for(10s) != std::future_status::ready) throw std::runtime_error("no turn in time");
    return turn.get();
  }

  Runtime runtime_{2};
  asio::strand<asio::any_io_executor> strand_{asio::make_strand(runtime_.executor())};
};

TEST_F(IdentifyTurns, OnePerBucketPerSpacingInTheOrderAsked) {
  InProcessIdentifySlots slots{300ms};
  // A turn's time is noted once its coroutine runs again, a little after the turn was taken: the
  // spacing is checked from the moment the first was asked for, which comes before its turn.
  const auto began = Clock::now();
  auto first = take(slots, 0);
  auto second = take(slots, 0);
  auto third = take(slots, 0);
  auto other_bucket = take(slots, 1);
  const Turn a = get(first), b = get(second), c = get(third), d = get(other_bucket);
  for (const Turn& turn : {a, b, c, d}) EXPECT_FALSE(turn.error);
  EXPECT_GE(b.at - began, 300ms);
  EXPECT_GE(c.at - began, 600ms);
  EXPECT_LT(a.at, b.at);
  EXPECT_LT(b.at, c.at);
  // Another bucket does not wait for this one.
  EXPECT_LT(d.at, b.at);

  // A bucket left alone is free again once its spacing has passed.
  std::this_thread::sleep_for(300ms);
  const auto asked = Clock::now();
  auto later = take(slots, 0);
  EXPECT_LT(get(later).at - asked, 300ms);
}

TEST_F(IdentifyTurns, ACancelledWaitTakesNothingAndThoseBehindMoveUp) {
  InProcessIdentifySlots slots{1s};
  asio::cancellation_signal cancel_front, cancel_middle;
  const auto began = Clock::now();
  auto first = take(slots, 0);
  auto front = take(slots, 0, &cancel_front);    // waits for the spacing
  auto middle = take(slots, 0, &cancel_middle);  // waits for the one ahead
  auto last = take(slots, 0);
  const Turn a = get(first);
  cancel(cancel_middle);
  cancel(cancel_front);
  EXPECT_EQ(get(middle).error, asio::error::operation_aborted);
  EXPECT_EQ(get(front).error, asio::error::operation_aborted);
  // The last one moved up to the first turn after the spacing, not the third.
  const Turn d = get(last);
  EXPECT_FALSE(d.error);
  EXPECT_GE(d.at - began, 1s);
  EXPECT_LT(d.at - a.at, 1900ms);
  // The places given up were not taken either: the next turn is a spacing after the last one.
  auto next = take(slots, 0);
  EXPECT_GE(get(next).at - began, 2s);
}

}  // namespace
}  // namespace corvane::discord
