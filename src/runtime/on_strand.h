// Running one awaited operation on another strand, with the caller's cancellation passed on.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <concepts>
#include <memory>
#include <optional>
#include <utility>

namespace corvane {

// Runs `op` on `strand` and resumes the caller with its result or exception. A cancellation of
// the caller reaches `op` on the strand, and only while `op` still runs. A caller cancelled before
// the call (a cancellation emitted while it awaited something that had already finished) gets
// `cancelled` at once, and `op` never starts: nothing would pass that cancellation on to it.
//
// co_spawn's own forwarding is not used: it hands the strand a bare pointer to a signal that the
// caller frees as soon as it resumes, so a cancellation racing the end of `op` would touch freed
// memory. Here the signal is shared by the forwarder, and the strand checks that `op` is still
// running before emitting.
template <class T>
boost::asio::awaitable<T> on_strand(boost::asio::any_io_executor strand, boost::asio::awaitable<T> op,
                                    T cancelled) {
  namespace asio = boost::asio;
  struct Relay {
    asio::cancellation_signal signal;
    bool running = true;  // read and written on the strand only
  };
  const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return std::move(cancelled);
  auto relay = std::make_shared<Relay>();
  // The caller clears this slot when it resumes, which lets go of the forwarder.
  asio::cancellation_slot caller = state.slot();
  if (caller.is_connected())
    caller.assign([relay, strand](asio::cancellation_type type) {
      asio::dispatch(strand, [relay, type] {
        if (relay->running) relay->signal.emit(type);
      });
    });

  auto run = [relay, &op]() -> asio::awaitable<std::optional<T>> {
    struct Finished {
      Relay& relay;
      ~Finished() { relay.running = false; }
    } finished{*relay};
    // (An optional, because co_spawn needs a default-constructible result.)
    co_return co_await std::move(op);
  };
  auto out = co_await asio::co_spawn(strand, std::move(run),
                                     asio::bind_cancellation_slot(relay->signal.slot(), asio::use_awaitable));
  co_return std::move(*out);
}

// The same for a result that an error code converts to: `operation_aborted` when the caller was
// cancelled before the call.
template <class T>
  requires std::convertible_to<boost::system::error_code, T>
boost::asio::awaitable<T> on_strand(boost::asio::any_io_executor strand, boost::asio::awaitable<T> op) {
  // Named: g++ 12 mishandles temporaries built inside a co_await expression.
  T cancelled = T(boost::system::error_code(boost::asio::error::operation_aborted));
  co_return co_await on_strand(std::move(strand), std::move(op), std::move(cancelled));
}

}  // namespace corvane
