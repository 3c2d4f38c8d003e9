/*
 * The tests drive the pool from one io_context on the test's thread. Each start() spawns a
 * coroutine that hands one job to EncodePool::run and writes what came back into an Outcome.
 * Nothing moves until the context is polled, so a test queues its callers, polls once, and then
 * releases or cuts the jobs. Promises hold the pool's threads where a test needs them busy, and
 * run_until() then turns the context until the outcomes are in.
 */
#include "media/encode_pool.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <string>
#include <vector>

namespace corvane::media {
namespace {

namespace asio = boost::asio;

// What a caller of the pool came to: its value, or the error it was resumed with.
struct Outcome {
  bool done = false;
  int value = 0;
  boost::system::error_code error;
};

// Spawns a caller that awaits `job` on the pool. `pool`, `outcome` and `cut` are held by reference
// or pointer, so they must outlive the caller. The lambda is mutable because it moves the job out
// of its own capture.
template <class F>
void start(asio::io_context& io, EncodePool& pool, F job, Outcome& outcome, asio::cancellation_signal* cut = nullptr) {
  auto caller = [&pool, job = std::move(job), &outcome]() mutable -> awaitable<void> {
    try {
      outcome.value = co_await pool.run(std::move(job));
    } catch (const boost::system::system_error& e) {
      outcome.error = e.code();
    }
    // Reached with a value and with an error alike, so a test waits on `done` and then looks at
    // which came.
    outcome.done = true;
  };
  if (cut != nullptr)
    asio::co_spawn(io, caller, asio::bind_cancellation_slot(cut->slot(), asio::detached));
  else
    asio::co_spawn(io, caller, asio::detached);
}

// Runs `io` until `done` holds.
template <class P>
void run_until(asio::io_context& io, P done) {
  while (!done()) {
    // A context that has run out of work stays stopped, and run_one_for would return at once
    // without this.
    io.restart();
    io.run_one_for(std::chrono::seconds(10));
  }
}

// Five jobs on three threads: each job blocks until the release, so the count of running jobs
// stays still while it is checked.
TEST(EncodePool, RunsAtMostItsThreadsAtOnce) {
  asio::io_context io;
  EncodePool pool(3);
  std::promise<void> release;
  // Shared, so that every job can wait on its own copy, also one that starts after the release.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> running = 0, started = 0;
  std::vector<Outcome> outcomes(5);
  for (int i = 0; i < 5; ++i)
    start(io, pool, [&, i, released](std::stop_token) {
      ++started;
      ++running;
      released.wait();
      --running;
      return i * 10;
    }, outcomes[i]);
  io.restart();
  io.poll();  // every caller has queued its job
  // The deadline turns a pool that starts too few jobs into a failed expectation instead of an
  // endless wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (running < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(running.load(), 3);
  EXPECT_EQ(started.load(), 3);  // the others wait while three hold the threads
  release.set_value();
  run_until(io, [&] { return std::all_of(outcomes.begin(), outcomes.end(), [](auto& o) { return o.done; }); });
  for (int i = 0; i < 5; ++i) EXPECT_EQ(outcomes[i].value, i * 10);
}

TEST(EncodePool, WaitingJobsRunInTheOrderTheyCame) {
  asio::io_context io;
  EncodePool pool(1);
  std::promise<void> release;
  std::vector<int> order;  // written by the one thread only
  std::vector<Outcome> outcomes(5);
  // Holds the only thread, so jobs 1 to 4 are all waiting before the first of them can run.
  start(io, pool, [held = release.get_future().share()](std::stop_token) { held.wait(); return 0; }, outcomes[0]);
  for (int i = 1; i < 5; ++i)
    start(io, pool, [&order, i](std::stop_token) { order.push_back(i); return i; }, outcomes[i]);
  io.restart();
  io.poll();
  release.set_value();
  run_until(io, [&] { return std::all_of(outcomes.begin(), outcomes.end(), [](auto& o) { return o.done; }); });
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
}

TEST(EncodePool, AWaitingJobCutLeavesAtOnceAndNeverRuns) {
  asio::io_context io;
  // In an optional, so that the test can destroy the pool before it checks that the job never ran.
  std::optional<EncodePool> pool(std::in_place, 1);
  std::promise<void> release;
  Outcome busy, cut_one;
  start(io, *pool, [held = release.get_future().share()](std::stop_token) { held.wait(); return 1; }, busy);
  std::atomic<bool> ran = false;
  auto input = std::make_shared<std::string>("the zip");
  // Watches the input without owning it: the string was moved into the job, so it expires when the
  // last copy of the job is gone.
  const std::weak_ptr<std::string> watched = input;
  asio::cancellation_signal cut;
  start(io, *pool, [&ran, input = std::move(input)](std::stop_token) { ran = true; return 2; }, cut_one, &cut);
  io.restart();
  io.poll();
  // Terminal is the kind of cancellation that a coroutine started by co_spawn accepts by default.
  cut.emit(asio::cancellation_type::terminal);
  // The thread is still held by the first job: the cut caller resumes without it.
  run_until(io, [&] { return cut_one.done; });
  EXPECT_EQ(cut_one.error, asio::error::operation_aborted);
  EXPECT_TRUE(watched.expired());  // what it would have worked on is let go at the cut
  release.set_value();
  run_until(io, [&] { return busy.done; });
  pool.reset();  // joins the thread once it has taken every queued job
  EXPECT_FALSE(ran);
  EXPECT_EQ(busy.value, 1);
}

TEST(EncodePool, AJobUnderWayIsAskedToStop) {
  asio::io_context io;
  EncodePool pool(1);
  std::promise<void> started;
  Outcome outcome;
  asio::cancellation_signal cut;
  start(io, pool, [&started](std::stop_token stop) {
    started.set_value();
    while (!stop.stop_requested()) std::this_thread::yield();
    return 3;
  }, outcome, &cut);
  io.restart();
  io.poll();
  // The cut must find the job running. Sent earlier, it could meet a job still in the queue, which
  // is the case tested above.
  started.get_future().wait();
  cut.emit(asio::cancellation_type::terminal);
  run_until(io, [&] { return outcome.done; });
  // The job returned 3 after the stop, but its caller gets the cancellation and not the value.
  EXPECT_EQ(outcome.error, asio::error::operation_aborted);
}

}  // namespace
}  // namespace corvane::media
