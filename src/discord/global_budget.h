// What the REST client asks of Discord's global limit on a bot's REST requests (50 a second
// unless Discord grants more): a turn before each request. The budget in this process paces its
// requests alone; one shared by several processes of the same bot can stand in for it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

namespace corvane::discord {

class GlobalBudget {
 public:
  virtual ~GlobalBudget() = default;

  // Resumes when one more request may go. Turns go in the order asked; a caller cancelled while
  // it waits gives up its place and gets operation_aborted.
  virtual boost::asio::awaitable<boost::system::error_code> take_turn() = 0;

  // Discord answered a request with a 429 of the global limit: no request of the bot may go for
  // `pause`. This process's rate limiter already waits it out; a budget shared with other
  // processes tells them too.
  virtual void pause_all(std::chrono::steady_clock::duration pause) { (void)pause; }
};

// Discord's global limit for most bots, in requests per second.
inline constexpr unsigned default_global_rate = 50;
// The most a setting may ask for: far beyond any limit Discord grants.
inline constexpr unsigned max_global_rate = 1'000'000;

// At most `per_second` requests of this process in any second (discord/global_pacing.h), with a
// margin of 50 ms for the way to Discord: in any 1.05 s at the sending end. Its
// waiters queue on a strand made from the first caller's executor, so the budget must go before
// that execution context does.
std::shared_ptr<GlobalBudget> in_process_budget(unsigned per_second = default_global_rate);

// A rate as a setting writes it: a whole number from 1 to max_global_rate, in decimal digits only.
std::optional<unsigned> parse_global_rate(std::string_view text);

}  // namespace corvane::discord
