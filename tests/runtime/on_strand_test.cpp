#include "runtime/on_strand.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace corvane {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// One thread runs everything, so the order of the handlers below is fixed.
struct OnStrandTest : ::testing::Test {
  asio::io_context io;
  asio::strand<asio::io_context::executor_type> caller_strand = asio::make_strand(io);
  asio::strand<asio::io_context::executor_type> op_strand = asio::make_strand(io);
  asio::steady_timer timer{op_strand, 1h};
  asio::cancellation_signal cancel;
  bool op_started = false;
  std::optional<boost::system::error_code> op_woke;
  std::optional<boost::system::error_code> result;

  // Waits for the timer on the operation's strand; then, if `keep_busy`, leaves one more handler
  // queued there, so that the strand is still taken when the operation has ended.
  asio::awaitable<boost::system::error_code> op(bool keep_busy) {
    op_started = true;
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    op_woke = ec;
    if (keep_busy) asio::post(op_strand, [] {});
    co_return asio::error::would_block;  // what the operation itself yields
  }

  void start(bool keep_busy) {
    auto caller = [this, keep_busy]() -> asio::awaitable<void> {
      auto work = op(keep_busy);
      result = co_await on_strand(op_strand, std::move(work));
    };
    asio::co_spawn(caller_strand, caller, asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    io.poll();
    ASSERT_FALSE(op_woke);
  }
};

TEST_F(OnStrandTest, TheCallersCancellationEndsTheOperation) {
  start(false);
  asio::post(caller_strand, [this] { cancel.emit(asio::cancellation_type::terminal); });
  io.poll();
  EXPECT_EQ(op_woke, asio::error::operation_aborted);
  EXPECT_EQ(result, asio::error::would_block);
}

// The operation ends, and before its caller resumes, the caller is cancelled while the operation's
// strand is still taken: the cancellation reaches the strand after the caller has resumed and
// must find nothing to cancel (and nothing freed).
TEST_F(OnStrandTest, ACancellationThatComesAfterTheEndIsDropped) {
  start(true);
  timer.cancel();  // wakes the operation, which then ends normally
  asio::post(caller_strand, [this] { cancel.emit(asio::cancellation_type::terminal); });
  io.poll();
  EXPECT_EQ(result, asio::error::would_block);
  // Nothing was left waiting for the late cancellation.
  EXPECT_EQ(io.poll(), 0u);
}

// The caller is cancelled during a step of its own and, not throwing on a cancellation (as the
// typing task), goes on to call on_strand: the operation must not start, since nothing would pass
// the cancellation on to it, and the caller learns that it was cancelled.
TEST_F(OnStrandTest, ACancellationBeforeTheCallKeepsTheOperationFromStarting) {
  asio::steady_timer own_step{caller_strand, 1h};
  auto caller = [&]() -> asio::awaitable<void> {
    co_await asio::this_coro::throw_if_cancelled(false);
    boost::system::error_code ignored;
    co_await own_step.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    auto work = op(false);
    result = co_await on_strand(op_strand, std::move(work));
  };
  asio::co_spawn(caller_strand, caller, asio::bind_cancellation_slot(cancel.slot(), asio::detached));
  io.poll();
  asio::post(caller_strand, [this] { cancel.emit(asio::cancellation_type::terminal); });
  io.poll();
  EXPECT_EQ(result, asio::error::operation_aborted);
  EXPECT_FALSE(op_started);
  EXPECT_EQ(io.poll(), 0u);  // nothing left waiting
}

}  // namespace
}  // namespace corvane
