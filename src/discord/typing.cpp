#include "discord/typing.h"

#include "logging/task_report.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

namespace corvane::discord {

namespace asio = boost::asio;

// The one-shot stop signal shared by the handle and its task. The task runs on the strand, and the
// cancellation is emitted there; the flag may be read anywhere.
struct Typing::Signal {
  explicit Signal(const asio::any_io_executor& executor) : strand(asio::make_strand(executor)) {}
  asio::strand<asio::any_io_executor> strand;
  // Cuts short whatever the task awaits: the pause between requests, and a request's wait on a
  // rate limit inside the REST side.
  asio::cancellation_signal cancel;
  std::atomic<bool> stopped{false};
};

namespace {

asio::awaitable<void> keep_typing(std::shared_ptr<Typing::Signal> signal, std::shared_ptr<Rest> rest,
                                  Snowflake channel, std::chrono::milliseconds interval) {
  // Once stopped, awaited steps end with operation_aborted instead of throwing.
  co_await asio::this_coro::throw_if_cancelled(false);
  asio::steady_timer timer{co_await asio::this_coro::executor};
  while (!signal->stopped.load()) {
    auto status = co_await rest->broadcast_typing(channel);
    if (!status || *status != 204) co_return;
    if (signal->stopped.load()) co_return;
    timer.expires_after(interval);
    boost::system::error_code ignored;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

}  // namespace

Typing Typing::start(asio::any_io_executor executor, std::shared_ptr<Rest> rest, Snowflake channel,
                     std::chrono::milliseconds interval) {
  auto signal = std::make_shared<Signal>(executor);
  // The completion holds the signal too: the task's cancellation state lives in it until the very
  // end of the task, after the coroutine's own frame is gone.
  auto done = [signal](std::exception_ptr error) {
    logging::TaskReport{"typing"}(std::move(error));
  };
  auto task = keep_typing(signal, std::move(rest), channel, interval);
  asio::co_spawn(signal->strand, std::move(task),
                 asio::bind_cancellation_slot(signal->cancel.slot(), std::move(done)));
  return Typing{std::move(signal)};
}

Typing::Typing(std::shared_ptr<Signal> signal) : signal_(std::move(signal)) {}
Typing::Typing(Typing&&) noexcept = default;

Typing& Typing::operator=(Typing&& other) noexcept {
  if (this != &other) {
    stop();
    signal_ = std::move(other.signal_);
  }
  return *this;
}

Typing::~Typing() { stop(); }

void Typing::stop() {
  if (!signal_) return;
  if (!signal_->stopped.exchange(true)) {
    asio::post(signal_->strand, [signal = signal_] { signal->cancel.emit(asio::cancellation_type::terminal); });
  }
}

}  // namespace corvane::discord
