// A TLS stream over a Beast TCP stream, with OpenSSL reading and writing the stream's own
// buffers. Asio's TLS stream passes every byte through a BIO pair and a second buffer on each
// side; here records go from the socket into one input buffer that OpenSSL reads, and from
// OpenSSL into one output buffer that goes to the socket.
//
// The TCP stream underneath keeps its deadline: every socket read and write of an operation runs
// as a Beast TCP stream operation, so `expires_after` on the lowest layer bounds each step.
// Errors are those of Asio's TLS stream: OpenSSL's reasons in Asio's TLS category,
// `asio::ssl::error::stream_truncated` for a close without close_notify, `asio::error::eof` for
// a close with it, and the TCP stream's own errors (its timeout among them) as they come.
//
// One read and one write may run at once (a WebSocket reads while it writes). All operations of
// a stream must run on one strand.
#pragma once

#include <boost/asio/append.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/coroutine.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/teardown.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

struct ssl_st;

namespace corvane::net {

class TlsStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using next_layer_type = boost::beast::tcp_stream;

  // TLS from `context` over `tcp` (connected or not yet). Throws when OpenSSL cannot make the
  // connection's state, as Asio's stream does.
  TlsStream(boost::beast::tcp_stream&& tcp, boost::asio::ssl::context& context);
  TlsStream(const executor_type& executor, boost::asio::ssl::context& context);
  ~TlsStream();
  // OpenSSL's I/O object points at the stream.
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  executor_type get_executor() { return tcp_.get_executor(); }
  boost::beast::tcp_stream& next_layer() { return tcp_; }
  ssl_st* native_handle() { return ssl_; }

  template <class Token>
  auto async_handshake(boost::asio::ssl::stream_base::handshake_type type, Token&& token);
  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token);
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token);
  // Sends close_notify and waits for the peer's.
  template <class Token>
  auto async_shutdown(Token&& token);

  // The most plaintext one write takes: one TLS record's worth.
  static constexpr std::size_t max_write = 16 * 1024;

  // Puts `tcp` in place of the TCP stream underneath, with no operation running: the same
  // socket, registered with another worker's reactor (Connection::move_to). The TLS session and
  // what it holds stay as they are.
  void move_to(boost::beast::tcp_stream&& tcp);

  // What one OpenSSL call asks for next; its records, if it made any, are in the output buffer.
  struct Step {
    bool want_input = false;
    boost::system::error_code error;
    std::size_t bytes = 0;
  };
  // OpenSSL calls, each preceded by a clean error queue and mapped as Asio maps them.
  Step handshake_step();
  Step read_step(boost::asio::mutable_buffer into);
  Step write_step(boost::asio::const_buffer from);
  Step shutdown_step();

  // What a transport read error means at this point of the TLS session.
  boost::system::error_code transport_error(boost::system::error_code ec) const;

  // Bytes received that no read has taken yet: records not yet decrypted, plaintext OpenSSL
  // decrypted but has not handed out, and (counted as one) the end or alert that a read met after
  // its bytes and keeps for the next one. A connection holding any is not idle.
  std::size_t unread() const;

  // Gives back the input buffer's room while the stream is idle (nothing held, no read running),
  // and reads ask for one record's room again: a socket read may take up to 64 KiB, and idle
  // connections are many.
  void release_room();

  // The output buffer: records OpenSSL made, and those on their way to the socket. One sender at
  // a time; the others wait for `flushed()`. Bytes are counted from the start of the session:
  // an operation is done with its records once `sent()` has passed the end of them, and `sent()`
  // counts what reached the socket even of a send that failed. A failed send ends the session's
  // output: records were lost, and every operation whose records are not yet sent fails with
  // `write_error()`.
  std::uint64_t made() const { return made_; }
  std::uint64_t sent() const { return sent_; }
  const boost::system::error_code& write_error() const { return write_error_; }
  bool flushing() const { return flushing_; }
  boost::asio::const_buffer begin_flush();
  void end_flush(const boost::system::error_code& ec, std::size_t n);
  boost::asio::steady_timer& flushed() { return flushed_; }

  // The input buffer: one socket read at a time into its room (a record's, and 64 KiB once a
  // read has filled that: several records when the peer has sent them); the others wait for
  // `input_arrived()` and try their step again. A read that fails (other than by cancellation)
  // ends the session's input: the socket is not read again, since after its end Asio's reactor
  // would wait for a readiness event that never comes, and every later step that wants input
  // fails with `read_error()`.
  bool reading() const { return reading_; }
  boost::asio::mutable_buffer begin_read();
  void end_read(std::size_t n, const boost::system::error_code& ec);
  const boost::system::error_code& read_error() const { return read_error_; }
  boost::asio::steady_timer& input_arrived() { return input_arrived_; }

 private:
  friend struct TlsStreamIo;

  void attach();
  void set_role(boost::asio::ssl::stream_base::handshake_type type);
  Step perform(int result);
  // A read's or write's step: `n` bytes moved when `ok`.
  Step moved(int ok, std::size_t n);

  boost::beast::tcp_stream tcp_;
  ssl_st* ssl_ = nullptr;
  boost::beast::flat_buffer in_;  // records received, not yet taken by OpenSSL
  std::string out_;               // records made, not yet sent
  std::string sending_;           // records being sent
  std::uint64_t made_ = 0;
  std::uint64_t sent_ = 0;
  boost::system::error_code write_error_;
  boost::system::error_code read_error_;
  std::optional<Step> read_end_;  // what a read met after handing out bytes: the next one's result
  // A TLS record: header, the most plaintext, and what the cipher adds. A socket read asks for
  // this much at first, so a record arrives in one read when the peer sent it whole.
  static constexpr std::size_t record_room = 5 + 16 * 1024 + 256;
  std::size_t room_ = record_room;  // what a socket read asks for: a record's room, or 64 KiB
  std::size_t asked_ = 0;           // what the socket read under way asked for
  bool flushing_ = false;
  bool reading_ = false;
  // Woken by cancel only: they never expire.
  boost::asio::steady_timer flushed_;
  boost::asio::steady_timer input_arrived_;
  std::string gathered_;          // a write's small buffers, made one
};

namespace tls_stream_detail {

namespace asio = boost::asio;
using boost::system::error_code;

// The loop every operation runs: one OpenSSL step; its records to the socket; more input when
// OpenSSL asks for it; then the step again. `StepFn` is the step, called with the stream.
//
// The waits for the other operation (its send, its read) are woken by that operation alone, so a
// wait that ends while the operation is cancelled ends the operation: it never waits again.
template <class StepFn>
struct Operation : asio::coroutine {
  TlsStream& stream;
  StepFn step_fn;
  TlsStream::Step step{};
  std::uint64_t records_end = 0;  // where this step's records end in the output; 0: it made none
  bool suspended = false;

  template <class Self>
  void operator()(Self& self, error_code ec = {}, std::size_t n = 0) {
    BOOST_ASIO_CORO_REENTER(*this) {
      for (;;) {
        {
          const std::uint64_t before = stream.made();
          step = step_fn(stream);
          records_end = stream.made() > before ? stream.made() : 0;
        }
        while (stream.sent() < records_end) {
          if (stream.write_error()) return self.complete(stream.write_error(), 0);
          if (stream.flushing()) {
            // The other operation sends, perhaps these very records: its end wakes this one.
            suspended = true;
            BOOST_ASIO_CORO_YIELD stream.flushed().async_wait(std::move(self));
            if (self.cancelled() != asio::cancellation_type::none)
              return self.complete(asio::error::operation_aborted, 0);
            continue;
          }
          suspended = true;
          BOOST_ASIO_CORO_YIELD asio::async_write(stream.next_layer(), stream.begin_flush(), std::move(self));
          stream.end_flush(ec, n);
          if (ec) return self.complete(ec, 0);
        }
        if (!step.want_input) break;
        if (stream.read_error()) {
          // The input has ended: fail as the read that met the end did.
          step = {.error = stream.transport_error(stream.read_error())};
          break;
        }
        suspended = true;
        if (stream.reading()) {
          // The other operation reads (a write during the handshake while a read waits); what it
          // brings may be what this step needs.
          BOOST_ASIO_CORO_YIELD stream.input_arrived().async_wait(std::move(self));
          if (self.cancelled() != asio::cancellation_type::none)
            return self.complete(asio::error::operation_aborted, 0);
          continue;
        }
        BOOST_ASIO_CORO_YIELD stream.next_layer().async_read_some(stream.begin_read(), std::move(self));
        stream.end_read(n, ec);
        if (ec) return self.complete(stream.transport_error(ec), 0);
      }
      if (!suspended) {
        // Done without waiting: the handler must not run inside the initiating call.
        BOOST_ASIO_CORO_YIELD asio::post(stream.get_executor(), asio::append(std::move(self), error_code{}, 0));
      }
      self.complete(step.error, step.bytes);
    }
  }
};

template <class Signature, class StepFn, class Token>
auto run(TlsStream& stream, StepFn step_fn, Token&& token) {
  return asio::async_compose<Token, Signature>(Operation<StepFn>{{}, stream, std::move(step_fn)}, token,
                                               stream.next_layer());
}

// The same, for the steps that report no size (handshake, shutdown).
template <class StepFn, class Token>
auto run_sizeless(TlsStream& stream, StepFn step_fn, Token&& token) {
  return asio::async_compose<Token, void(error_code)>(
      [&stream, step_fn, started = false](auto& self, error_code ec = {}, std::size_t = 0) mutable {
        if (started) return self.complete(ec);
        started = true;
        run<void(error_code, std::size_t)>(stream, step_fn, std::move(self));
      },
      token, stream.next_layer());
}

}  // namespace tls_stream_detail

template <class Token>
auto TlsStream::async_handshake(boost::asio::ssl::stream_base::handshake_type type, Token&& token) {
  set_role(type);
  return tls_stream_detail::run_sizeless(
      *this, [](TlsStream& s) { return s.handshake_step(); }, std::forward<Token>(token));
}

template <class MutableBuffers, class Token>
auto TlsStream::async_read_some(const MutableBuffers& buffers, Token&& token) {
  boost::asio::mutable_buffer into;
  for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it)
    if (boost::asio::mutable_buffer b(*it); b.size() > 0) {
      into = b;
      break;
    }
  return tls_stream_detail::run<void(boost::system::error_code, std::size_t)>(
      *this, [into](TlsStream& s) { return s.read_step(into); }, std::forward<Token>(token));
}

template <class ConstBuffers, class Token>
auto TlsStream::async_write_some(const ConstBuffers& buffers, Token&& token) {
  // One record's worth: the first buffer when it is big enough on its own, else the buffers'
  // front gathered into one (a head in many small pieces becomes one record).
  boost::asio::const_buffer from;
  bool gathering = false;
  for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
    boost::asio::const_buffer b(*it);
    if (b.size() == 0) continue;
    if (!gathering && from.size() == 0) {
      from = b;
      if (b.size() >= max_write) break;
      continue;
    }
    if (!gathering) {
      gathering = true;
      gathered_.assign(static_cast<const char*>(from.data()), from.size());
    }
    const std::size_t take = std::min(b.size(), max_write - gathered_.size());
    gathered_.append(static_cast<const char*>(b.data()), take);
    if (gathered_.size() == max_write) break;
  }
  if (gathering) from = boost::asio::buffer(gathered_);
  from = boost::asio::buffer(from, max_write);
  return tls_stream_detail::run<void(boost::system::error_code, std::size_t)>(
      *this, [from](TlsStream& s) { return s.write_step(from); }, std::forward<Token>(token));
}

template <class Token>
auto TlsStream::async_shutdown(Token&& token) {
  return tls_stream_detail::run_sizeless(
      *this, [](TlsStream& s) { return s.shutdown_step(); }, std::forward<Token>(token));
}

// WebSocket teardown, as Beast tears down Asio's TLS stream: close_notify both ways, then the
// TCP stream's own teardown.
template <class Handler>
void async_teardown(boost::beast::role_type role, TlsStream& stream, Handler&& handler) {
  namespace asio = boost::asio;
  using boost::system::error_code;
  asio::async_compose<Handler, void(error_code)>(
      [&stream, role, stage = 0, first = error_code{}](auto& self, error_code ec = {}) mutable {
        using boost::beast::websocket::async_teardown;
        switch (stage++) {
          case 0:
            self.reset_cancellation_state(asio::enable_total_cancellation());
            return stream.async_shutdown(std::move(self));
          case 1:
            first = ec;
            return async_teardown(role, stream.next_layer(), std::move(self));
          default:
            self.complete(first ? first : ec);
        }
      },
      handler, stream.next_layer());
}

}  // namespace corvane::net
