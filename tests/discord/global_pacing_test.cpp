#include "discord/global_budget.h"
#include "discord/global_pacing.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace corvane::discord {
namespace {

using namespace std::chrono_literals;
using Clock = GlobalPacing::Clock;
const Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1);

// Requests asking at the given times, each sent as soon as the pacing lets it: when they go.
std::vector<Clock::time_point> send_all(GlobalPacing& pacing, const std::vector<Clock::time_point>& asked) {
  std::vector<Clock::time_point> went;
  Clock::time_point free = Clock::time_point::min();  // one at a time, in order
  for (auto at : asked) {
    const auto go = pacing.next(std::max(at, free));
    pacing.sent(go);
    went.push_back(go);
    free = go;
  }
  return went;
}

// The most requests of `went` in any window of a second (a window is half open: [t, t + 1 s)).
std::size_t most_in_a_second(std::vector<Clock::time_point> went) {
  std::sort(went.begin(), went.end());
  std::size_t most = 0;
  for (std::size_t first = 0, last = 0; first < went.size(); ++first) {
    while (last < went.size() && went[last] < went[first] + 1s) ++last;
    most = std::max(most, last - first);
  }
  return most;
}

TEST(GlobalPacing, ABurstGoesAtTheRateAndNoFaster) {
  GlobalPacing pacing(5);
  const auto went = send_all(pacing, std::vector<Clock::time_point>(23, t0));
  // Five at once, then five a second later, and so on.
  for (std::size_t i = 0; i < went.size(); ++i) EXPECT_EQ(went[i], t0 + std::chrono::seconds(i / 5)) << i;
  EXPECT_EQ(most_in_a_second(went), 5u);
}

TEST(GlobalPacing, EveryWindowHoldsAtMostTheRate) {
  // Requests asking at uneven times: bunched, spread, and bunched again.
  std::vector<Clock::time_point> asked;
  for (int i = 0; i < 40; ++i) asked.push_back(t0 + std::chrono::milliseconds(i * i * 7 % 2600));
  std::sort(asked.begin(), asked.end());
  GlobalPacing pacing(7);
  const auto went = send_all(pacing, asked);
  EXPECT_LE(most_in_a_second(went), 7u);
  for (std::size_t i = 0; i < went.size(); ++i) EXPECT_GE(went[i], asked[i]);
}

TEST(GlobalPacing, ARequestWaitsOnlyForTheOneRatePlacesBefore) {
  GlobalPacing pacing(3);
  pacing.sent(t0);
  pacing.sent(t0 + 400ms);
  EXPECT_EQ(pacing.next(t0 + 500ms), t0 + 500ms);  // two in the window: one more may go
  pacing.sent(t0 + 500ms);
  EXPECT_EQ(pacing.next(t0 + 600ms), t0 + 1000ms);  // the first leaves the window
  EXPECT_EQ(pacing.next(t0 + 1200ms), t0 + 1200ms);
  pacing.sent(t0 + 1200ms);
  EXPECT_EQ(pacing.next(t0 + 1200ms), t0 + 1400ms);
  EXPECT_EQ(pacing.next(t0 + 9s), t0 + 9s);  // a quiet spell forgets everything
}

TEST(GlobalRate, ParsesWholeNumbersInRange) {
  EXPECT_EQ(parse_global_rate("50"), 50u);
  EXPECT_EQ(parse_global_rate("1"), 1u);
  EXPECT_EQ(parse_global_rate("1000000"), 1'000'000u);
  for (const char* bad : {"", "0", "-5", "+5", " 5", "5 ", "5.0", "1e3", "abc", "1000001", "99999999999999999999"})
    EXPECT_FALSE(parse_global_rate(bad)) << bad;
}

// The in-process budget on one thread: waiters are served in the order they asked, and one that
// is cancelled gives its place to those behind it.
TEST(InProcessBudget, TurnsGoInOrderAndACancelledWaiterGivesUpItsPlace) {
  boost::asio::io_context io;
  auto budget = in_process_budget(5);
  std::vector<std::string> order;
  std::vector<std::optional<boost::system::error_code>> results(11);
  std::vector<Clock::time_point> at(11);
  std::vector<boost::asio::cancellation_signal> cancel(11);
  const auto start = Clock::now();
  for (int i = 0; i < 11; ++i) {
    auto ask = [&, i]() -> boost::asio::awaitable<void> {
      results[i] = co_await budget->take_turn();
      at[i] = Clock::now();
      order.push_back(std::to_string(i));
    };
    boost::asio::co_spawn(io, ask, boost::asio::bind_cancellation_slot(cancel[i].slot(), boost::asio::detached));
  }
  io.poll();  // the first five go at once; six wait, number 5 first
  ASSERT_EQ(order.size(), 5u);
  cancel[6].emit(boost::asio::cancellation_type::terminal);  // the second in the queue
  cancel[10].emit(boost::asio::cancellation_type::terminal);  // the last
  io.run();

  const std::vector<std::string> expected = {"0", "1", "2", "3", "4", "6", "10", "5", "7", "8", "9"};
  EXPECT_EQ(order, expected);
  for (int i : {6, 10}) EXPECT_EQ(results[i], boost::asio::error::operation_aborted) << i;
  for (int i : {0, 1, 2, 3, 4, 5, 7, 8, 9}) EXPECT_EQ(results[i], boost::system::error_code{}) << i;
  // The four left after the cancellations share the second window: number 9 does not wait for a
  // third one, as it would behind a waiter that kept its place.
  for (int i : {5, 7, 8, 9}) {
    EXPECT_GE(at[i] - start, 1050ms) << i;  // a second and the margin for the way to Discord
    EXPECT_LT(at[i] - start, 2s) << i;
  }
}

}  // namespace
}  // namespace corvane::discord
