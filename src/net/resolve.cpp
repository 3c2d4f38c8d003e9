#include "net/resolve.h"

#include "runtime/runtime.h"

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>

namespace corvane::net {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Endpoints = std::vector<tcp::endpoint>;

class LookupCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "getaddrinfo"; }
  std::string message(int code) const override { return ::gai_strerror(code); }
};

struct Lookup {
  error_code error;
  Endpoints endpoints;
};
using Channel = asio::experimental::concurrent_channel<void(error_code, Lookup)>;

// Where a lookup leaves its answer: in the caller's channel, while the caller waits for it.
struct Mailbox {
  explicit Mailbox(Channel* waiting) : channel(waiting) {}
  std::mutex mutex;
  Channel* channel;  // null once the caller has stopped waiting
};

// getaddrinfo, on the calling thread.
Lookup look_up(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
  Lookup out;
  if (rc == EAI_SYSTEM) out.error = error_code(errno, boost::system::system_category());
  if (rc != 0) {
    if (!out.error) out.error = error_code(rc, lookup_category());
    return out;
  }
  for (const addrinfo* ai = list; ai; ai = ai->ai_next) {
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    tcp::endpoint endpoint;
    std::memcpy(endpoint.data(), ai->ai_addr, ai->ai_addrlen);
    endpoint.resize(ai->ai_addrlen);
    out.endpoints.push_back(endpoint);
  }
  ::freeaddrinfo(list);
  if (out.endpoints.empty()) out.error = error_code(EAI_NONAME, lookup_category());
  return out;
}

}  // namespace

const boost::system::error_category& lookup_category() {
  static const LookupCategory category;
  return category;
}

asio::awaitable<boost::system::result<Endpoints>> resolve(std::string host, std::uint16_t port,
                                                          std::chrono::steady_clock::time_point deadline) {
  error_code literal;
  const auto address = asio::ip::make_address(host, literal);
  if (!literal) co_return Endpoints{tcp::endpoint(address, port)};

  // The lookup may end after the caller has stopped waiting, even after the caller's io_context
  // is gone: it reaches the caller's channel only through the mailbox, and only while the caller
  // still waits. The caller's frame closes the mailbox on its way out, however it ends.
  const auto executor = co_await asio::this_coro::executor;
  Channel channel(executor, 1);
  auto mailbox = std::make_shared<Mailbox>(&channel);
  struct Close {
    Mailbox& mailbox;
    ~Close() {
      std::lock_guard lock(mailbox.mutex);
      mailbox.channel = nullptr;
    }
  } close{*mailbox};
  try {
    blocking_pool().submit([mailbox, host = std::move(host), port] {
      Lookup lookup;
      try {
        lookup = look_up(host, port);
      } catch (const std::bad_alloc&) {
        lookup.error = asio::error::no_memory;
      }
      std::lock_guard lock(mailbox->mutex);
      if (mailbox->channel) mailbox->channel->try_send(error_code{}, std::move(lookup));
    });
  } catch (const std::system_error& e) {  // no thread for it
    co_return error_code(e.code());
  }

  constexpr auto as_result = asio::as_tuple(asio::use_awaitable);
  asio::steady_timer timer(executor, deadline);
  using namespace asio::experimental::awaitable_operators;
  auto outcome = co_await (channel.async_receive(as_result) || timer.async_wait(as_result));
  if (outcome.index() == 1) {
    const auto [timer_ec] = std::get<1>(outcome);
    co_return timer_ec ? error_code(asio::error::operation_aborted) : error_code(boost::beast::error::timeout);
  }
  auto [receive_ec, lookup] = std::get<0>(std::move(outcome));
  if (receive_ec) co_return error_code(asio::error::operation_aborted);  // the caller was cancelled
  if (lookup.error) co_return lookup.error;
  co_return std::move(lookup.endpoints);
}

}  // namespace corvane::net
