// The runtime's workers: each runs an io_context of its own; strands made by `spread_strand` go
// to them in turn and run on one thread each; and the runtime's end survives a handler of one
// worker that holds an I/O object of another.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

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

TEST(Spread, StrandsGoToTheWorkersInTurnAndEachRunsOnItsWorkersThread) {
  Runtime runtime(3);
  ASSERT_EQ(runtime.workers(), 3u);
  std::vector<asio::any_io_executor> strands;
  for (int i = 0; i < 6; ++i) strands.push_back(spread_strand(runtime.executor()));
  // From inside a strand: a strand of its own, in the same turn, never nested in the caller's.
  strands.push_back(spread_strand(strands.front()));

  std::set<asio::io_context*> seen;
  for (std::size_t i = 0; i < 6; ++i) seen.insert(io_context_of(strands[i]));
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(io_context_of(strands[0]), io_context_of(strands[3]));
  EXPECT_NE(io_context_of(strands[0]), io_context_of(strands[1]));
  EXPECT_EQ(io_context_of(strands[6]), io_context_of(strands[0]));
  EXPECT_NE(strands[6], strands[0]);

  // Each worker is one thread: every handler of a strand runs on its worker's thread.
  for (std::size_t w = 0; w < runtime.workers(); ++w) {
    const auto worker_thread = thread_of(runtime.context(w).get_executor());
    for (const auto& strand : strands) {
      if (io_context_of(strand) != &runtime.context(w)) continue;
      std::mutex mutex;
      std::set<std::thread::id> ran_on;
      std::promise<void> done;
      for (int n = 0; n < 50; ++n)
        asio::post(strand, [&, n] {
          std::lock_guard lock(mutex);
          ran_on.insert(std::this_thread::get_id());
          if (n == 49) done.set_value();
        });
      done.get_future().get();
      EXPECT_EQ(ran_on, std::set<std::thread::id>{worker_thread});
    }
  }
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
