#include "net/tls_stream.h"

#include <boost/asio/ssl/error.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstring>
#include <memory>
#include <utility>
#include <stdexcept>

namespace corvane::net {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

// Once a read has filled one record's room (records wait in the socket: a body streams faster than it is
// read), reads take up to this much: several records in one trip through the reactor, all of
// them decrypted by one read operation.
constexpr std::size_t wide_room = 64 * 1024;

}  // namespace

// OpenSSL's I/O object for a stream: reads take from the input buffer, writes append to the
// output buffer. Neither ever blocks; an empty input buffer asks OpenSSL to retry.
//
// OpenSSL is C: no exception may pass through it. A callback that fails reports it as a BIO
// failure with the reason on OpenSSL's error queue, and the step fails with that reason.
struct TlsStreamIo {
  static TlsStream& of(BIO* bio) { return *static_cast<TlsStream*>(BIO_get_data(bio)); }

  template <class F>
  static int guarded(F f) noexcept {
    try {
      return f();
    } catch (const std::bad_alloc&) {
      ERR_raise(ERR_LIB_BIO, ERR_R_MALLOC_FAILURE);
    } catch (...) {
      ERR_raise(ERR_LIB_BIO, ERR_R_INTERNAL_ERROR);
    }
    return 0;
  }

  static int read(BIO* bio, char* to, std::size_t size, std::size_t* read) noexcept {
    BIO_clear_retry_flags(bio);
    *read = 0;
    return guarded([&] {
      auto& in = of(bio).in_;
      if (in.size() == 0) {
        BIO_set_retry_read(bio);
        return 0;
      }
      const std::size_t n = std::min(size, in.size());
      std::memcpy(to, in.data().data(), n);
      in.consume(n);
      *read = n;
      return 1;
    });
  }

  static int write(BIO* bio, const char* from, std::size_t size, std::size_t* written) noexcept {
    BIO_clear_retry_flags(bio);
    *written = 0;
    return guarded([&] {
      auto& stream = of(bio);
      stream.out_.append(from, size);
      stream.made_ += size;
      *written = size;
      return 1;
    });
  }

  static long control(BIO* bio, int command, long, void*) noexcept {
    switch (command) {
      case BIO_CTRL_FLUSH: return 1;  // the stream sends what a step made
      case BIO_CTRL_PENDING: return static_cast<long>(of(bio).in_.size());
      case BIO_CTRL_WPENDING: return static_cast<long>(of(bio).out_.size());
      default: return 0;
    }
  }

  static BIO_METHOD* method() {
    static BIO_METHOD* const made = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "corvane TLS stream");
      if (!m || !BIO_meth_set_read_ex(m, &read) || !BIO_meth_set_write_ex(m, &write) ||
          !BIO_meth_set_ctrl(m, &control))
        throw std::bad_alloc();
      return m;
    }();
    return made;
  }
};

namespace {

// Empties the thread's error queue before an OpenSSL call, so that a failure names its own
// reason. Every step leaves the queue empty, so it is almost always empty already: looking costs
// less than clearing its every slot.
void clear_errors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}

// A connection's state from `context`, with the error queue cleared first so that a failure
// names its own reason.
SSL* new_ssl(asio::ssl::context& context) {
  ERR_clear_error();
  return SSL_new(context.native_handle());
}

}  // namespace

TlsStream::TlsStream(boost::beast::tcp_stream&& tcp, asio::ssl::context& context)
    : tcp_(std::move(tcp)),
      ssl_(new_ssl(context)),
      flushed_(tcp_.get_executor()),
      input_arrived_(tcp_.get_executor()) {
  attach();
}

TlsStream::TlsStream(const executor_type& executor, asio::ssl::context& context)
    : tcp_(executor), ssl_(new_ssl(context)), flushed_(executor), input_arrived_(executor) {
  attach();
}

void TlsStream::attach() {
  BIO* bio = ssl_ ? BIO_new(TlsStreamIo::method()) : nullptr;
  if (!bio) {
    SSL_free(ssl_);
    throw boost::system::system_error(error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category()),
                                      "TLS stream");
  }
  flushed_.expires_at(asio::steady_timer::time_point::max());
  input_arrived_.expires_at(asio::steady_timer::time_point::max());
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_, bio, bio);
  // OpenSSL's own record buffers go while a connection is idle.
  SSL_set_mode(ssl_, SSL_MODE_RELEASE_BUFFERS);
}

TlsStream::~TlsStream() { SSL_free(ssl_); }

void TlsStream::move_to(boost::beast::tcp_stream&& tcp) {
  // A Beast TCP stream cannot be assigned: the old one ends and the new one takes its place.
  std::destroy_at(&tcp_);
  std::construct_at(&tcp_, std::move(tcp));
  flushed_ = asio::steady_timer(tcp_.get_executor(), asio::steady_timer::time_point::max());
  input_arrived_ = asio::steady_timer(tcp_.get_executor(), asio::steady_timer::time_point::max());
}

void TlsStream::set_role(asio::ssl::stream_base::handshake_type type) {
  if (type == asio::ssl::stream_base::client)
    SSL_set_connect_state(ssl_);
  else
    SSL_set_accept_state(ssl_);
}

// As Asio's engine maps a step: OpenSSL's reason in Asio's TLS category; a clean close is eof.
// The queue is left empty, for whatever runs next on this thread.
TlsStream::Step TlsStream::perform(int result) {
  const int ssl_error = SSL_get_error(ssl_, result);
  const int sys_error = static_cast<int>(ERR_get_error());
  if (sys_error != 0) ERR_clear_error();  // none taken: the queue was empty
  Step step;
  switch (ssl_error) {
    case SSL_ERROR_NONE: break;
    case SSL_ERROR_WANT_READ: step.want_input = true; break;
    case SSL_ERROR_ZERO_RETURN: step.error = asio::error::eof; break;
    case SSL_ERROR_SSL: step.error = error_code(sys_error, asio::error::get_ssl_category()); break;
    case SSL_ERROR_SYSCALL:
      step.error = sys_error == 0 ? error_code(asio::ssl::error::unspecified_system_error)
                                  : error_code(sys_error, asio::error::get_ssl_category());
      break;
    default: step.error = asio::ssl::error::unexpected_result; break;
  }
  return step;
}

TlsStream::Step TlsStream::handshake_step() {
  clear_errors();
  return perform(SSL_do_handshake(ssl_));
}

// As much plaintext as the records at hand hold, up to `into`'s size: OpenSSL hands out one
// record's at a time. An error met after some bytes waits for the next read, which gives it.
TlsStream::Step TlsStream::read_step(asio::mutable_buffer into) {
  if (into.size() == 0) return {};
  if (read_end_) return std::exchange(read_end_, std::nullopt).value();
  auto* to = static_cast<char*>(into.data());
  std::size_t given = 0;
  while (true) {
    clear_errors();
    std::size_t n = 0;
    const int ok = SSL_read_ex(ssl_, to + given, into.size() - given, &n);
    Step step = moved(ok, n);
    given += step.bytes;
    if (!ok) {
      if (given == 0) return step;
      if (!step.want_input) read_end_ = step;
      break;
    }
    // Nothing left to decrypt: asking OpenSSL again would only hear that it wants input.
    if (given == into.size() || (in_.size() == 0 && SSL_pending(ssl_) == 0)) break;
  }
  return {.bytes = given};
}

TlsStream::Step TlsStream::write_step(asio::const_buffer from) {
  if (from.size() == 0) return {};
  clear_errors();
  std::size_t n = 0;
  const int ok = SSL_write_ex(ssl_, from.data(), from.size(), &n);
  return moved(ok, n);
}

TlsStream::Step TlsStream::moved(int ok, std::size_t n) {
  Step step = perform(ok);
  if (ok) step.bytes = n;
  return step;
}

TlsStream::Step TlsStream::shutdown_step() {
  clear_errors();
  int result = SSL_shutdown(ssl_);
  // 0: close_notify is sent; the second call waits for the peer's.
  if (result == 0) result = SSL_shutdown(ssl_);
  return perform(result);
}

// The peer's end of the TCP stream is a clean close only after its close_notify, and only when
// no record of it was left half read.
error_code TlsStream::transport_error(error_code ec) const {
  if (ec != asio::error::eof) return ec;
  if (in_.size() > 0 || (SSL_get_shutdown(ssl_) & SSL_RECEIVED_SHUTDOWN) == 0)
    return asio::ssl::error::stream_truncated;
  return ec;
}

std::size_t TlsStream::unread() const {
  return in_.size() + static_cast<std::size_t>(SSL_pending(ssl_)) + (read_end_ ? 1 : 0);
}

void TlsStream::release_room() {
  if (in_.size() > 0 || reading_) return;
  in_.shrink_to_fit();
  room_ = record_room;
}

asio::const_buffer TlsStream::begin_flush() {
  flushing_ = true;
  sending_.clear();
  sending_.swap(out_);
  return asio::buffer(sending_);
}

void TlsStream::end_flush(const error_code& ec, std::size_t n) {
  flushing_ = false;
  if (ec) write_error_ = ec;
  sent_ += n;
  flushed_.cancel();
}

asio::mutable_buffer TlsStream::begin_read() {
  reading_ = true;
  // Any part of a record left waits at the front; the buffer stays one heap block.
  asked_ = room_ - std::min(in_.size(), room_ / 2);
  return in_.prepare(asked_);
}

void TlsStream::end_read(std::size_t n, const error_code& ec) {
  in_.commit(n);
  if (n == asked_) room_ = wide_room;
  if (ec && ec != asio::error::operation_aborted) read_error_ = ec;
  reading_ = false;
  input_arrived_.cancel();
}

}  // namespace corvane::net
