// Request slots on two threads: never more holders than slots, every waiter served, and a
// cancelled waiter takes no slot with it.
#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>

#include "net/request_slots.h"

namespace corvane::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// `holders` coroutines each hold a slot for a moment; returns the most held at once.
int most_held_at_once(asio::thread_pool& pool, RequestSlots& slots, int holders) {
  std::atomic<int> held{0}, most{0}, served{0};
  std::vector<std::future<void>> done;
  for (int i = 0; i < holders; ++i)
    done.push_back(asio::co_spawn(
        asio::make_strand(pool),
        [&]() -> asio::awaitable<void> {
          auto slot = co_await slots.acquire();
          EXPECT_TRUE(slot.has_value());
          const int now = ++held;
          for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
          }
          asio::steady_timer pause(co_await asio::this_coro::executor, 2ms);
          co_await pause.async_wait(asio::use_awaitable);
          --held;
          ++served;
        },
        asio::use_future));
  for (auto& f : done) f.get();
  EXPECT_EQ(served, holders);
  return most;
}

TEST(RequestSlots, NeverMoreHoldersThanSlotsAndACancelledWaiterTakesNone) {
  asio::thread_pool pool(2);
  RequestSlots slots(4);
  EXPECT_EQ(most_held_at_once(pool, slots, 40), 4);

  // All four held; a fifth waits and is cancelled.
  std::vector<RequestSlots::Held> held;
  for (int i = 0; i < 4; ++i)
    held.push_back(*asio::co_spawn(pool, slots.acquire(), asio::use_future).get());
  asio::cancellation_signal cancel;
  auto waiter = asio::co_spawn(pool, slots.acquire(), asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  asio::post(pool, [&] { cancel.emit(asio::cancellation_type::terminal); });
  EXPECT_FALSE(waiter.get().has_value());

  // The four come back, and four holders still fit at once: the cancelled wait kept nothing.
  held.clear();
  EXPECT_EQ(most_held_at_once(pool, slots, 12), 4);
}

}  // namespace
}  // namespace corvane::net
