// libFuzzer target: the TLS stream as a client, reading what a server sends, with the real OpenSSL
// client state the bot makes (net::TlsClient: its context, name check and session cache), over a
// loopback TCP connection. The server is OpenSSL over memory buffers, driven by the input.
//
// The first byte of the input chooses:
//   bit 0     0: the rest of the input is the server's answer to the client's hello, sent in
//                pieces of the second byte's size (0: at once), then the TCP end. No handshake
//                may succeed (nothing here can sign for the server); a read and a write after
//                the failure fail as well.
//             1: a real handshake, then the server runs the rest of the input as a script.
//   bit 1     the server speaks TLS 1.2 at most (else TLS 1.3)
//   bit 2     the client context has the fetch client's modes (partial writes, moving write
//             buffers, auto retry), else the Discord client's
//   bits 3-4  the client's read size: 3, 300, 4,000 or 16,384 bytes
//   bit 5     the client writes while it reads
// Script steps (at most 64), a byte each (taken modulo 8) and what follows it:
//   0 N     application data: N % 64 + 1 bytes, times 1, 4, 16 or 256 (N / 64): up to one full
//           record (16,384 bytes); none once 24 KiB went out
//   1 N...  the next N bytes of the input, raw, on the socket
//   2       a key update (TLS 1.3), then a byte of application data
//   3       a new session ticket (TLS 1.3), then a byte of application data
//   4       a renegotiation request (TLS 1.2), then a byte of application data
//   5       close_notify; the script ends
//   6       the TCP end without close_notify; the script ends (also when the input ends)
//   7 N     what the server sends from here on goes out in socket writes of N + 1 bytes, and
//           of at least 1/16 of what one step sends
// Besides the sanitizers it checks that no step of the client waits out its deadline (the server
// always ends the connection), that the client reads a prefix of the application data the server
// sent, never an empty read; and, when no raw bytes or renegotiation came, all of it,
// ended by `eof` after close_notify (then its own close_notify goes out cleanly) and by
// `stream_truncated` after a bare TCP end.
#include "net/tls_client.h"
#include "net/tls_context.h"
#include "net/tls_stream.h"
#include "support/test_pki.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;
using corvane::net::TlsStream;

void check(bool condition) {
  if (!condition) std::abort();
}

// The fuzz input, read from the front; past its end every byte is 0.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ == size_; }
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::string_view bytes(std::size_t n) {
    n = std::min(n, size_ - at_);
    const std::string_view taken(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return taken;
  }
  std::string_view rest() { return bytes(size_ - at_); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

// What every input shares: the loop, the listening socket, and the server's contexts.
struct Shared {
  asio::io_context io;
  tcp::acceptor acceptor{io, {asio::ip::address_v4::loopback(), 0}};
  corvane::test::TestPki pki = corvane::test::make_test_pki({"localhost"}, {});
  corvane::net::TrustRoots roots = [this] {
    ::setenv("SSL_CERT_FILE", pki.ca_file.c_str(), 1);
    return corvane::net::TrustRoots::load();
  }();
  SSL_CTX* server_tls13 = server_context(TLS1_3_VERSION);
  SSL_CTX* server_tls12 = server_context(TLS1_2_VERSION);
  // The client contexts, with the modes of the bot's two kinds. Each connection names a peer of
  // its own, so that none is offered the session of an earlier input.
  std::shared_ptr<corvane::net::TlsClient> discord_client = new_client(false);
  std::shared_ptr<corvane::net::TlsClient> fetch_client = new_client(true);
  std::uint64_t connections = 0;

  std::shared_ptr<corvane::net::TlsClient> new_client(bool fetch_modes) const {
    corvane::net::TlsSettings settings;
    settings.min_version = TLS1_2_VERSION;
    settings.options = SSL_OP_ALL | SSL_OP_NO_COMPRESSION;
    if (fetch_modes)
      settings.mode = SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_AUTO_RETRY;
    settings.trust_roots_required = true;
    auto client = corvane::net::TlsClient::create(settings, roots);
    check(client.has_value());
    return std::move(*client);
  }

  SSL_CTX* server_context(int max_version) const {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    check(ctx && SSL_CTX_use_certificate_chain_file(ctx, pki.cert_file.c_str()) == 1 &&
          SSL_CTX_use_PrivateKey_file(ctx, pki.key_file.c_str(), SSL_FILETYPE_PEM) == 1 &&
          SSL_CTX_set_max_proto_version(ctx, max_version) == 1);
    return ctx;
  }
};

Shared& shared() {
  static Shared* const made = new Shared;
  return *made;
}


// Application data the server sends: a pattern, so that a byte out of place shows.
std::string application_data(std::size_t offset, std::size_t n) {
  std::string data(n, '\0');
  for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<char>((offset + i) * 131 % 251);
  return data;
}

// The server's end: OpenSSL over memory buffers, or no TLS at all, over the accepted socket.
class Server {
 public:
  Server(tcp::socket socket, SSL_CTX* ctx) : socket_(std::move(socket)) {
    if (!ctx) return;
    ssl_ = SSL_new(ctx);
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    check(ssl_ && in_ && out_);
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_accept_state(ssl_);
  }
  ~Server() { SSL_free(ssl_); }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  SSL* ssl() { return ssl_; }
  void set_piece(std::size_t n) { piece_ = n; }

  // Sends `bytes` in pieces of the set size, then calls `then` (false when the socket failed).
  void send(std::string bytes, std::function<void(bool)> then) {
    sending_ = std::move(bytes);
    sent_ = 0;
    send_piece(std::move(then));
  }

  // Sends what OpenSSL wrote, then calls `then`.
  void flush(std::function<void(bool)> then) {
    std::string made(BIO_ctrl_pending(out_), '\0');
    if (!made.empty()) check(BIO_read(out_, made.data(), static_cast<int>(made.size())) == static_cast<int>(made.size()));
    send(std::move(made), std::move(then));
  }

  // Shakes hands; `then(true)` once done.
  void handshake(std::function<void(bool)> then) {
    // The client's stream shares the thread's error queue; each side starts from a clean one.
    ERR_clear_error();
    const int result = SSL_do_handshake(ssl_);
    flush([this, result, then = std::move(then)](bool ok) mutable {
      if (!ok || result == 1) return then(ok && result == 1);
      if (SSL_get_error(ssl_, result) != SSL_ERROR_WANT_READ) return then(false);
      socket_.async_read_some(asio::buffer(scratch_), [this, then = std::move(then)](error_code ec, std::size_t n) mutable {
        if (ec) return then(false);
        BIO_write(in_, scratch_.data(), static_cast<int>(n));
        handshake(std::move(then));
      });
    });
  }

  // Ends the sending side of TCP, then reads and drops all the client sends until it closes, so
  // that the server's close never resets the connection under data the client has yet to read.
  void finish() {
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    drain();
  }

 private:
  void send_piece(std::function<void(bool)> then) {
    if (sent_ == sending_.size()) return then(true);
    const std::size_t piece = piece_ ? std::max(piece_, sending_.size() / 16) : sending_.size();
    const std::size_t n = std::min(piece, sending_.size() - sent_);
    asio::async_write(socket_, asio::buffer(sending_.data() + sent_, n),
                      [this, then = std::move(then)](error_code ec, std::size_t n) mutable {
                        if (ec) return then(false);
                        sent_ += n;
                        send_piece(std::move(then));
                      });
  }

  void drain() {
    socket_.async_read_some(asio::buffer(scratch_), [this](error_code ec, std::size_t) {
      if (!ec) drain();
    });
  }

  tcp::socket socket_;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;   // owned by ssl_
  BIO* out_ = nullptr;  // owned by ssl_
  std::size_t piece_ = 0;
  std::string sending_;
  std::size_t sent_ = 0;
  std::array<char, 16 * 1024> scratch_;
};

// The server's script after the handshake.
class Script {
 public:
  Script(Server& server, Input& input) : server_(server), input_(input) {}

  void run() {
    ERR_clear_error();
    switch (input_.empty() || ++steps_ > 64 ? 6 : input_.byte() % 8) {
      case 0: {
        constexpr std::array<int, 4> scale = {0, 2, 4, 8};
        const std::uint8_t n = input_.byte();
        return write(data_.size() < 24 * 1024 ? std::size_t{n % 64u + 1} << scale[n / 64] : 0);
      }
      case 1:
        clean_ = false;
        return server_.send(std::string(input_.bytes(input_.byte())), next());
      case 2: return special(SSL_key_update(server_.ssl(), SSL_KEY_UPDATE_REQUESTED) == 1);
      case 3: return special(SSL_new_session_ticket(server_.ssl()) == 1);
      case 4:
        if (SSL_renegotiate(server_.ssl()) != 1) return run();
        clean_ = false;
        return write(1);
      case 5:
        ended_by_close_notify_ = true;
        SSL_shutdown(server_.ssl());
        return server_.flush([this](bool) { server_.finish(); });
      case 6: return server_.finish();
      default:
        server_.set_piece(std::size_t{input_.byte()} + 1);
        return run();
    }
  }

  bool clean() const { return clean_; }
  bool ended_by_close_notify() const { return ended_by_close_notify_; }
  const std::string& data() const { return data_; }

 private:
  std::function<void(bool)> next() {
    return [this](bool ok) { ok ? run() : server_.finish(); };
  }

  void write(std::size_t n) {
    if (n == 0) return run();
    const std::string data = application_data(data_.size(), n);
    std::size_t written = 0;
    if (SSL_write_ex(server_.ssl(), data.data(), data.size(), &written) == 1) data_ += data;
    server_.flush(next());
  }

  // A post-handshake message that goes out with the next write.
  void special(bool made) { made ? write(1) : run(); }

  Server& server_;
  Input& input_;
  int steps_ = 0;
  bool clean_ = true;
  bool ended_by_close_notify_ = false;
  std::string data_;  // the application data sent
};

// The client's reads (and writes, when asked), and how its session ended.
class Client {
 public:
  Client(TlsStream& stream, std::size_t read_size, bool writes)
      : stream_(stream), read_size_(read_size), writes_left_(writes ? 3 : 0) {}

  void start() {
    read();
    write();
  }

  const std::string& received() const { return received_; }
  const error_code& end() const { return end_; }
  const error_code& shutdown() const { return shutdown_; }

 private:
  void read() {
    stream_.async_read_some(asio::buffer(buffer_.data(), read_size_), [this](error_code ec, std::size_t n) {
      if (!ec) {
        check(n > 0 && n <= read_size_);
        received_.append(buffer_.data(), n);
        return read();
      }
      check(n == 0 && ec != beast::error::timeout);
      end_ = ec;
      reading_ = false;
      finish();
    });
  }

  void write() {
    if (writes_left_ == 0) {
      writing_ = false;
      return finish();
    }
    --writes_left_;
    stream_.async_write_some(asio::buffer(outgoing_), [this](error_code ec, std::size_t n) {
      check(ec ? n == 0 && ec != beast::error::timeout : n > 0 && n <= outgoing_.size());
      if (ec) writes_left_ = 0;
      write();
    });
  }

  // Once reads and writes are over: close_notify back after the server's, then the TCP close.
  void finish() {
    if (reading_ || writing_) return;
    if (end_ != asio::error::eof) return stream_.next_layer().close();
    stream_.async_shutdown([this](error_code ec) {
      check(ec != beast::error::timeout);
      shutdown_ = ec;
      stream_.next_layer().close();
    });
  }

  TlsStream& stream_;
  std::size_t read_size_;
  int writes_left_;
  bool reading_ = true;
  bool writing_ = true;
  std::array<char, 16 * 1024> buffer_;
  std::string outgoing_ = std::string(1000, 'c');
  std::string received_;
  error_code end_;
  error_code shutdown_ = asio::error::would_block;  // until a shutdown ends
};

}  // namespace

// Every input allocates and frees OpenSSL's record buffers, 16 KiB each. With ASan's default
// quarantine (256 MiB) each of them is fresh memory, and its page faults took most of a run;
// 16 MiB still holds every free of one input.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace std::chrono_literals;
  Shared& s = shared();
  Input input(data, size);
  const std::uint8_t flags = input.byte();
  const bool real_server = flags & 1;
  constexpr std::array<std::size_t, 4> read_sizes = {3, 300, 4000, 16 * 1024};

  tcp::socket client_socket(s.io);
  tcp::socket server_socket(s.io);
  client_socket.connect(s.acceptor.local_endpoint());
  s.acceptor.accept(server_socket);
  corvane::net::TlsClient& client_tls = flags & 4 ? *s.fetch_client : *s.discord_client;
  TlsStream stream(beast::tcp_stream(std::move(client_socket)), client_tls.context());
  const std::string peer = "localhost:" + std::to_string(++s.connections);
  check(client_tls.prepare(stream.native_handle(), "localhost", peer).has_value());
  // Every step here either moves or fails at once: one that waits this long is a hang.
  stream.next_layer().expires_after(5s);
  Server server(std::move(server_socket), real_server ? (flags & 2 ? s.server_tls12 : s.server_tls13) : nullptr);
  Client client(stream, read_sizes[flags >> 3 & 3], flags & 32);
  Script script(server, input);

  bool handshaken = false;
  if (!real_server) {
    server.set_piece(input.byte());
    server.send(std::string(input.rest()), [&](bool) { server.finish(); });
    stream.async_handshake(asio::ssl::stream_base::client, [&](error_code ec) {
      check(ec.failed() && ec != beast::error::timeout);
      client.start();
    });
  } else {
    server.handshake([&](bool ok) {
      if (!ok) return server.finish();
      script.run();
    });
    stream.async_handshake(asio::ssl::stream_base::client, [&](error_code ec) {
      handshaken = !ec;
      client.start();
    });
  }
  s.io.restart();
  s.io.run();

  if (!real_server) {
    check(client.received().empty() && client.end().failed());
    return 0;
  }
  check(handshaken);
  const std::string& sent = script.data();
  check(sent.compare(0, client.received().size(), client.received()) == 0);
  if (script.clean()) {
    check(client.received() == sent);
    if (script.ended_by_close_notify()) {
      check(client.end() == asio::error::eof && !client.shutdown().failed());
    } else {
      check(client.end() == asio::ssl::error::stream_truncated);
    }
  }
  return 0;
}
