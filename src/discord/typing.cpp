#include "discord/typing.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

namespace corvane::discord {

namespace asio = boost::asio;

// The one-shot stop signal shared by the handle and its task. The timer is touched on the strand
// only; the flag may be read anywhere.
struct Typing::Signal {
  explicit Signal(const asio::any_io_executor& executor)
      : strand(asio::make_strand(executor)), timer(strand) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;
  std::atomic<bool> stopped{false};
};

namespace {

asio::awaitable<void> keep_typing(std::shared_ptr<Typing::Signal> signal, std::shared_ptr<Rest> http,
                                  Snowflake channel, std::chrono::milliseconds interval) {
  while (!signal->stopped.load()) {
    auto status = co_await http->broadcast_typing(channel);
    if (!status || *status != 204) co_return;
    if (signal->stopped.load()) co_return;
    signal->timer.expires_after(interval);
    boost::system::error_code ignored;
    co_await signal->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

}  // namespace

Typing Typing::start(asio::any_io_executor executor, std::shared_ptr<Rest> http, Snowflake channel,
                     std::chrono::milliseconds interval) {
  auto signal = std::make_shared<Signal>(executor);
  asio::co_spawn(signal->strand, keep_typing(signal, std::move(http), channel, interval), asio::detached);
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
    asio::post(signal_->strand, [signal = signal_] { signal->timer.cancel(); });
  }
}

}  // namespace corvane::discord
