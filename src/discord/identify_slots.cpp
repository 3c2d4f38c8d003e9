/*
 * Spaces out identifies: turns in one bucket are granted in the order asked and at least
 * `spacing_` apart. take() returns at once if the bucket is free and nobody waits; otherwise the
 * caller queues, waits on its channel until it is first, then on a timer until free_at. Whoever
 * leaves the front wakes the next. mutex_ guards the buckets and is not held across a co_await.
 */
#include "discord/identify_slots.h"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::discord {

namespace asio = boost::asio;
using boost::system::error_code;

struct InProcessIdentifySlots::Waiter {
  // Room for one message lets a wake-up sent before the waiter starts to receive be kept rather
  // than lost.
  explicit Waiter(const asio::any_io_executor& executor) : first(executor, 1) {}
  // Told once, from whichever thread moves the queue, when the waiter becomes the first.
  asio::experimental::concurrent_channel<void(error_code)> first;
};

InProcessIdentifySlots::InProcessIdentifySlots(std::chrono::milliseconds spacing) : spacing_(spacing) {}

// Needs mutex_ held and `waiter` still queued, since front() on an empty list is undefined.
bool InProcessIdentifySlots::try_take(Bucket& bucket, const std::shared_ptr<Waiter>& waiter) {
  const auto now = Clock::now();
  if (bucket.queue.front() != waiter || now < bucket.free_at) return false;
  // Counted from the actual grant: with a spacing of 5 s, three callers arriving together go at
  // about 0, 5 and 10 s.
  bucket.free_at = now + spacing_;
  bucket.queue.pop_front();
  if (!bucket.queue.empty()) bucket.queue.front()->first.try_send(error_code{});
  return true;
}

void InProcessIdentifySlots::leave(Bucket& bucket, const std::shared_ptr<Waiter>& waiter) {
  // Read from the queue, so a waiter that gives up just after being told it is first still passes
  // the turn on.
  const bool was_first = bucket.queue.front() == waiter;
  bucket.queue.remove(waiter);
  if (was_first && !bucket.queue.empty()) bucket.queue.front()->first.try_send(error_code{});
}

asio::awaitable<error_code> InProcessIdentifySlots::take(unsigned number) {
  const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
  const auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> waiter;
  Bucket* bucket = nullptr;  // a map's elements stay where they are
  bool first = false;
  {
    std::lock_guard lock{mutex_};
    bucket = &buckets_[number];
    // A newcomer lines up behind existing waiters even when the time has come, or it would
    // overtake them.
    if (bucket->queue.empty() && Clock::now() >= bucket->free_at) {
      bucket->free_at = Clock::now() + spacing_;
      co_return error_code{};
    }
    waiter = std::make_shared<Waiter>(executor);
    bucket->queue.push_back(waiter);
    first = bucket->queue.size() == 1;
  }
  auto give_up = [&] {
    std::lock_guard lock{mutex_};
    leave(*bucket, waiter);
    return error_code{asio::error::operation_aborted};
  };

  if (!first) {
    error_code ec;
    co_await waiter->first.async_receive(asio::redirect_error(asio::use_awaitable, ec));
    if (ec || cancellation.cancelled() != asio::cancellation_type::none) co_return give_up();
  }
  // First in the queue: nobody moves ahead any more, so the bucket's time is this waiter's.
  asio::steady_timer timer{executor};
  while (true) {
    {
      std::lock_guard lock{mutex_};
      if (try_take(*bucket, waiter)) co_return error_code{};
      timer.expires_at(bucket->free_at);
    }
    error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    if (cancellation.cancelled() != asio::cancellation_type::none) co_return give_up();
  }
}

}  // namespace corvane::discord
