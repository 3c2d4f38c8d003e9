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
#include <memory>
#include <future>
#include <vector>

#include "net/request_slots.h"

namespace corvane::net {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// `holders` coroutines each hold a slot for a moment; returns the most held at once, or -1 when
// they did not all finish within a bound (a slot never given back).
int most_held_at_once(asio::thread_pool& pool, RequestSlots& slots, int holders) {
  struct Counts {
    std::atomic<int> held{0}, most{0}, served{0};
  };
  auto counts = std::make_shared<Counts>();
  std::vector<std::future<void>> done;
  for (int i = 0; i < holders; ++i)
    done.push_back(asio::co_spawn(
        asio::make_strand(pool),
        [&slots, counts]() -> asio::awaitable<void> {
          auto slot = co_await slots.acquire();
          if (!slot) co_return;
          const int now = ++counts->held;
          for (int seen = counts->most; now > seen && !counts->most.compare_exchange_weak(seen, now);) {
          }
          asio::steady_timer pause(co_await asio::this_coro::executor, 2ms);
          co_await pause.async_wait(asio::use_awaitable);
          --counts->held;
          ++counts->served;
        },
        asio::use_future));
  for (auto& f : done)
    if (f.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "only " << counts->served << " of " << holders << " holders were served";
      return -1;
    }
  EXPECT_EQ(counts->served, holders);
  return counts->most;
}

// Holds all `count` slots, each taken within a bound: a slot kept by an earlier waiter fails here.
std::vector<RequestSlots::Held> hold_all(asio::thread_pool& pool, RequestSlots& slots, int count) {
  std::vector<RequestSlots::Held> held;
  for (int i = 0; i < count; ++i) {
    auto taken = asio::co_spawn(pool, slots.acquire(), asio::use_future);
    if (taken.wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << "slot " << i << " of " << count << " never came";
      break;
    }
    held.push_back(*taken.get());
  }
  return held;
}

TEST(RequestSlots, NeverMoreHoldersThanSlotsAndACancelledWaiterTakesNone) {
  asio::thread_pool pool(2);
  RequestSlots slots(4);  // its channel belongs to the pool: gone first, waking whatever waits
  const int most = most_held_at_once(pool, slots, 40);
  EXPECT_GE(most, 1);
  EXPECT_LE(most, 4);

  // All four held; a fifth waits and is cancelled.
  auto held = hold_all(pool, slots, 4);
  asio::cancellation_signal cancel;
  auto waiter = asio::co_spawn(pool, slots.acquire(), asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  asio::post(pool, [&] { cancel.emit(asio::cancellation_type::terminal); });
  EXPECT_FALSE(waiter.get().has_value());

  // The four come back and can all be taken again: the cancelled wait kept none.
  held.clear();
  held = hold_all(pool, slots, 4);
  EXPECT_EQ(held.size(), 4u);
}

}  // namespace
}  // namespace corvane::net
