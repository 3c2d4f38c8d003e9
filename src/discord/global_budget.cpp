#include "discord/global_budget.h"

#include "discord/global_pacing.h"
#include "net/connection.h"
#include "runtime/on_strand.h"
#include "runtime/spread.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>
#include <deque>
#include <mutex>

namespace corvane::discord {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = GlobalPacing::Clock;

// Discord counts requests as they reach it, and the way there takes longer for some than for
// others: the window is a little longer than a second, so that a request held up on the way
// still falls in its own second at Discord's end.
constexpr auto transit_margin = std::chrono::milliseconds(50);

class InProcessBudget final : public GlobalBudget {
 public:
  explicit InProcessBudget(unsigned per_second) : pacing_(per_second, std::chrono::seconds(1) + transit_margin) {}

  asio::awaitable<error_code> take_turn() override {
    // Named, each of them: g++ 12 misplaces temporaries of an expression that holds a co_await.
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    const asio::any_io_executor& strand = strand_for(executor);
    auto wait = wait_for_turn();
    co_return co_await on_strand(strand, std::move(wait));
  }

 private:
  // One caller waiting for its turn. Only the first in the queue waits for a time; the others
  // wait until they are first.
  struct Waiter {
    asio::steady_timer timer;
  };

  // Runs on the strand, which guards the pacing and the queue.
  asio::awaitable<error_code> wait_for_turn() {
    if (const auto now = Clock::now(); queue_.empty() && pacing_.next(now) <= now) {
      pacing_.sent(now);
      co_return error_code{};
    }
    co_await asio::this_coro::throw_if_cancelled(false);
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    const asio::any_io_executor strand = co_await asio::this_coro::executor;
    Waiter waiter{asio::steady_timer(strand)};
    queue_.push_back(&waiter);
    while (true) {
      const bool first = queue_.front() == &waiter;
      waiter.timer.expires_at(first ? pacing_.next(Clock::now()) : Clock::time_point::max());
      error_code ignored;
      co_await waiter.timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      if (cancellation.cancelled() != asio::cancellation_type::none) {
        leave(waiter);
        co_return error_code(asio::error::operation_aborted);
      }
      const auto now = Clock::now();
      if (queue_.front() == &waiter && pacing_.next(now) <= now) {
        pacing_.sent(now);
        leave(waiter);
        co_return error_code{};
      }
    }
  }

  // Takes `waiter` out of the queue; if it was first, the new first starts waiting for its time.
  void leave(Waiter& waiter) {
    const bool was_first = queue_.front() == &waiter;
    queue_.erase(std::find(queue_.begin(), queue_.end(), &waiter));
    if (was_first && !queue_.empty()) queue_.front()->timer.cancel();
  }

  const asio::any_io_executor& strand_for(const asio::any_io_executor& executor) {
    std::call_once(made_, [&] { strand_ = own_strand(executor); });
    return strand_;
  }

  std::once_flag made_;
  asio::any_io_executor strand_;
  // On the strand only.
  GlobalPacing pacing_;
  std::deque<Waiter*> queue_;
};

}  // namespace

std::shared_ptr<GlobalBudget> in_process_budget(unsigned per_second) {
  return std::make_shared<InProcessBudget>(per_second);
}

std::optional<unsigned> parse_global_rate(std::string_view text) {
  unsigned rate = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), rate);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  if (rate < 1 || rate > max_global_rate) return std::nullopt;
  return rate;
}

}  // namespace corvane::discord
