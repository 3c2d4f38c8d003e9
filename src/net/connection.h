// One client connection, plain or TLS, and the steps that set it up. Every operation of a
// connection and of its deadline timer runs on the connection's strand: drivers run their steps
// through on_strand, so a deadline's close never runs beside a completion on another thread.
#pragma once

#include "net/tls_client.h"
#include "net/tls_stream.h"
#include "runtime/on_strand.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace corvane::net {

class Connection {
 public:
  // A TCP stream on `strand`, not yet connected.
  explicit Connection(boost::asio::any_io_executor strand) : strand_(strand), plain_(std::in_place, strand) {}

  const boost::asio::any_io_executor& strand() const { return strand_; }
  // Whether the calling thread runs the connection's strand now (for assertions).
  bool on_its_strand() const;
  boost::beast::tcp_stream& tcp() { return tls_ ? tls_->next_layer() : *plain_; }
  boost::beast::flat_buffer& buffer() { return buffer_; }
  bool secure() const { return tls_.has_value(); }
  TlsStream& tls() { return *tls_; }

  // Calls `f` with the stream that carries HTTP: the TLS stream, or the plain one.
  template <class F>
  auto with_stream(F&& f) {
    return tls_ ? f(*tls_) : f(*plain_);
  }

  // Connects to the first of `endpoints` that answers, within `deadline`; Nagle off.
  boost::asio::awaitable<boost::system::error_code> connect(const std::vector<boost::asio::ip::tcp::endpoint>& endpoints,
                                                            std::chrono::steady_clock::time_point deadline);

  // Wraps the connected stream in TLS from `client` for `host` (bare) and `peer` (the session
  // key), and shakes hands within `deadline`. A set-up failure is `setup_error` (OpenSSL's
  // reason); a handshake failure is `error`.
  struct TlsFailure {
    std::string setup_error;
    boost::system::error_code error;
  };
  boost::asio::awaitable<std::optional<TlsFailure>> start_tls(TlsClient& client, std::string_view host,
                                                              const std::string& peer,
                                                              std::chrono::steady_clock::time_point deadline);

  // Bytes received and not yet read by HTTP: those in the HTTP buffer, and those the TLS stream
  // still holds (records not yet decrypted, plaintext not yet handed out). After an answer, any
  // of them belong to something else (net/reuse.h).
  std::size_t unread_bytes() const { return buffer_.size() + (tls_ ? tls_->unread() : 0); }

  // An idle connection is usable while the peer has neither closed it nor sent anything.
  bool quiet();

  // Gives back the room its reads grew to (the HTTP buffer's, the TLS stream's input), as it goes
  // idle with nothing unread: idle connections are many, and each would keep up to 64 KiB.
  void release_room() {
    buffer_.shrink_to_fit();
    if (tls_) tls_->release_room();
  }

  // Moves an idle connection (no operation running) to the worker that runs `executor`: a strand
  // of its own on that worker's context, its socket registered with that worker's reactor. A
  // handling that takes a pooled connection then runs every step of its request on its own
  // thread, with no hand-off between threads for each completion. Nothing changes when the
  // connection is on that context already, or when `executor` is on no io_context. False when
  // the socket could not be moved: the connection is then closed, and only fit to be dropped.
  bool move_to(const boost::asio::any_io_executor& executor);

 private:
  boost::asio::any_io_executor strand_;
  std::optional<boost::beast::tcp_stream> plain_;  // until TLS wraps it
  std::optional<TlsStream> tls_;
  boost::beast::flat_buffer buffer_;
};

}  // namespace corvane::net
