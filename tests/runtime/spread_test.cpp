// The runtime's workers: each runs an io_context of its own; strands made by `spread_strand` go
// to the worker that the workers' load picks and run on its thread; and the runtime's end
// survives a handler of one worker that holds an I/O object of another.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/placement.h"
#include "runtime/runtime.h"
#include "runtime/spread.h"

#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace corvane {
namespace {

namespace asio = boost::asio;

std::thread::id thread_of(const asio::any_io_executor& executor) {
  std::promise<std::thread::id> id;
  asio::post(executor, [&] { id.set_value(std::this_thread::get_id()); });
  return id.get_future().get();
}

// Idle workers: new strands all go to the first one, none nested in the caller's strand, and
// every handler of a strand runs on its worker's thread.
TEST(Spread, StrandsOfAnIdleRuntimeGoToItsFirstWorkerAndRunOnItsThread) {
  Runtime runtime(3);
  ASSERT_EQ(runtime.workers(), 3u);
  std::vector<asio::any_io_executor> strands;
  for (int i = 0; i < 4; ++i) strands.push_back(spread_strand(runtime.context(2).get_executor()));
  strands.push_back(spread_strand(strands.front()));
  for (const auto& strand : strands) EXPECT_EQ(io_context_of(strand), &runtime.context(0));
  EXPECT_NE(strands[4], strands[0]);

  const auto first_thread = thread_of(runtime.context(0).get_executor());
  EXPECT_NE(first_thread, thread_of(runtime.context(1).get_executor()));
  std::mutex mutex;
  std::set<std::thread::id> ran_on;
  std::promise<void> done;
  for (int n = 0; n < 50; ++n)
    asio::post(strands[n % strands.size()], [&, n] {
      std::lock_guard lock(mutex);
      ran_on.insert(std::this_thread::get_id());
      if (n == 49) done.set_value();
    });
  done.get_future().get();
  EXPECT_EQ(ran_on, std::set<std::thread::id>{first_thread});
  EXPECT_EQ(worker_contexts(strands[0]).size(), 3u);
}

// The first worker that is not busy; when all are, the least busy.
TEST(Placement, TheFirstWorkerUnderHalfACpuElseTheLeastBusy) {
  struct Case {
    std::vector<double> shares;
    std::size_t picked;
  };
  const Case cases[] = {
      {{0.0, 0.0, 0.0}, 0}, {{0.49, 0.0}, 0}, {{0.5, 0.0, 0.0}, 1}, {{0.9, 0.7, 0.2, 0.0}, 2},
      {{0.6, 0.9, 0.55}, 2}, {{1.0}, 0},      {{0.8, 0.8}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(pick_worker(c.shares), c.picked) << ::testing::PrintToString(c.shares);
}

// Shares are CPU over wall time between two readings at least a sample period apart; within the
// period the last shares stand and the clocks are not read.
TEST(Placement, SharesComeFromReadingsASamplePeriodApart) {
  using std::chrono::milliseconds;
  using ns = std::chrono::nanoseconds;
  WorkerLoad load(2);
  const auto t0 = WorkerLoad::Clock::time_point{} + std::chrono::hours(1);
  int reads = 0;
  auto reading = [&](milliseconds a, milliseconds b) {
    return [&reads, a, b] {
      ++reads;
      return std::vector<ns>{a, b};
    };
  };
  auto shares = load.at(t0, reading(milliseconds(100), milliseconds(100)));
  EXPECT_EQ(std::vector<double>(shares.begin(), shares.end()), (std::vector<double>{0, 0}));  // one reading: none yet
  shares = load.at(t0 + milliseconds(10), reading(milliseconds(900), milliseconds(900)));
  EXPECT_EQ(reads, 1);  // within the period
  shares = load.at(t0 + milliseconds(40), reading(milliseconds(130), milliseconds(110)));
  EXPECT_EQ(reads, 2);
  EXPECT_DOUBLE_EQ(shares[0], 0.75);
  EXPECT_DOUBLE_EQ(shares[1], 0.25);
  // A reading that failed (no clocks) leaves the shares as they were.
  shares = load.at(t0 + milliseconds(80), [] { return std::vector<ns>{}; });
  EXPECT_DOUBLE_EQ(shares[0], 0.75);
}

TEST(Spread, AContextOfNoRuntimeKeepsItsStrandsAtHome) {
  asio::io_context own;
  EXPECT_EQ(io_context_of(spread_strand(own.get_executor())), &own);
  asio::any_io_executor erased = asio::make_strand(asio::any_io_executor(own.get_executor()));
  EXPECT_EQ(io_context_of(spread_strand(erased)), &own);
}

// A coroutine waiting on one worker owns a socket registered with another worker's reactor, both
// ways round: the runtime's end destroys the waiting coroutines, and so the sockets, while every
// reactor still stands (ASan reports a use after free otherwise, whichever context goes first).
TEST(Runtime, EndsWhileAWorkersHandlerHoldsASocketOfAnother) {
  std::promise<void> waiting[2];
  {
    Runtime runtime(2);
    for (std::size_t w = 0; w < 2; ++w) {
      auto task = [&, w]() -> asio::awaitable<void> {
        asio::ip::tcp::socket socket(runtime.context(1 - w));
        socket.open(asio::ip::tcp::v4());
        asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(1));
        waiting[w].set_value();
        co_await never.async_wait(asio::use_awaitable);
      };
      asio::co_spawn(runtime.context(w), task, asio::detached);
    }
    for (auto& w : waiting) w.get_future().get();
  }
  SUCCEED();
}

}  // namespace
}  // namespace corvane
