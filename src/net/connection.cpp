/*
 * Takes one TCP connection through connecting, TLS and a move to another io_context. The socket
 * sits in plain_ until start_tls() moves it into tls_, so connect() has to come first. move_to()
 * rebuilds the stream around the same descriptor, and quiet() checks for a close or unread bytes
 * without consuming any.
 */
#include "net/connection.h"

#include "runtime/spread.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ssl.hpp>
#include <cerrno>

namespace corvane::net {

namespace asio = boost::asio;
using boost::system::error_code;

bool Connection::on_its_strand() const {
  // target() answers only for the exact type held, so both kinds of strand are tried; any other
  // executor gives false.
  if (const auto* s = strand_.target<asio::strand<asio::io_context::executor_type>>()) return s->running_in_this_thread();
  if (const auto* s = strand_.target<asio::strand<asio::any_io_executor>>()) return s->running_in_this_thread();
  return false;
}

asio::awaitable<error_code> Connection::connect(const std::vector<asio::ip::tcp::endpoint>& endpoints,
                                                std::chrono::steady_clock::time_point deadline) {
  plain_->expires_at(deadline);
  auto [ec, endpoint] = co_await plain_->async_connect(endpoints, asio::as_tuple(asio::use_awaitable));
  if (!ec) {
    error_code ignored;
    plain_->socket().set_option(asio::ip::tcp::no_delay(true), ignored);
  }
  co_return ec;
}

asio::awaitable<std::optional<Connection::TlsFailure>> Connection::start_tls(
    TlsClient& client, std::string_view host, const std::string& peer,
    std::chrono::steady_clock::time_point deadline) {
  tls_.emplace(std::move(*plain_), client.context());
  plain_.reset();
  // A failure here fills the first half of TlsFailure, a failed handshake the second.
  if (auto prepared = client.prepare(tls_->native_handle(), host, peer); !prepared)
    co_return TlsFailure{prepared.error(), {}};
  tcp().expires_at(deadline);
  auto [ec] = co_await tls_->async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return TlsFailure{{}, ec};
  co_return std::nullopt;
}

bool Connection::move_to(const asio::any_io_executor& executor) {
  asio::io_context* to = io_context_of(executor);
  if (!to || to == io_context_of(strand_)) return true;
  auto& socket = tcp().socket();
  error_code ec;
  // Read before the release, after which this socket has no descriptor to ask.
  const auto protocol = socket.local_endpoint(ec).protocol();
  if (ec) return false;
  const auto fd = socket.release(ec);
  if (ec) return false;
  asio::any_io_executor strand = asio::make_strand(to->get_executor());
  boost::beast::tcp_stream moved(strand);
  // release() made the descriptor ours, so it would leak if the new socket did not take it and
  // nobody closed it.
  if (moved.socket().assign(protocol, fd, ec); ec) {
    ::close(fd);
    return false;
  }
  if (tls_)
    tls_->move_to(std::move(moved));
  else
    plain_.emplace(std::move(moved));
  strand_ = std::move(strand);
  return true;
}

bool Connection::quiet() {
  char byte;
  // Only "would block" means quiet: 0 is the peer's close, and 1 is a byte nobody has read.
  const ssize_t n = ::recv(tcp().socket().native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

}  // namespace corvane::net
