// At most N requests at once to one peer; the others wait their turn, first come first served.
// A burst of requests then shares a few connections instead of opening one each: every new
// connection costs a TLS handshake, which costs more than the request it carries. Safe for
// several threads; a waiting request that is cancelled leaves the queue. The queue lives in the
// execution context of the first request, so the slots must go before that context does, as
// the connections they guard must.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

namespace corvane::net {

class RequestSlots {
 public:
  explicit RequestSlots(std::size_t count) : count_(count) {}
  RequestSlots(const RequestSlots&) = delete;
  RequestSlots& operator=(const RequestSlots&) = delete;

  // A slot held until it goes out of scope.
  class Held {
   public:
    explicit Held(RequestSlots* slots) : slots_(slots) {}
    Held(Held&& other) noexcept : slots_(std::exchange(other.slots_, nullptr)) {}
    Held& operator=(Held&&) = delete;
    ~Held() {
      if (slots_) slots_->release();
    }

   private:
    RequestSlots* slots_;
  };

  // A slot, when one is free. Nothing when the wait was cancelled.
  boost::asio::awaitable<std::optional<Held>> acquire() {
    // A slot taken is an element in the channel: sending waits while all are taken.
    auto& channel = this->channel(co_await boost::asio::this_coro::executor);
    auto [ec] = co_await channel.async_send(boost::system::error_code{},
                                            boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return std::nullopt;
    co_return Held(this);
  }

 private:
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  Channel& channel(const boost::asio::any_io_executor& executor) {
    std::call_once(made_, [&] { channel_.emplace(executor, count_); });
    return *channel_;
  }
  void release() {
    channel_->try_receive([](boost::system::error_code) {});
  }

  const std::size_t count_;
  std::once_flag made_;
  std::optional<Channel> channel_;
};

}  // namespace corvane::net
