// The TLS stream against Asio's own TLS stream as the server, on loopback: bytes both ways
// exactly, how the end of a session is reported, the TCP deadline on every step, and a read
// beside a write through a key update and a renegotiation.
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>

#include <functional>
#include <random>
#include <vector>

#include "net/tls_stream.h"
#include "net/tls_test_client.h"

namespace corvane::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

using Server = asio::ssl::stream<tcp::socket>;
using ServerSide = std::function<asio::awaitable<void>(Server&)>;
using ClientSide = std::function<asio::awaitable<void>(TlsStream&)>;

void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

struct PairOptions {
  bool handshakes = true;  // false: the server never answers the client's hello
  int server_max_version = 0;
};

// One connection: the server shakes hands, then runs `server`; the client connects, shakes hands,
// then runs `client_side`. Both on one thread.
void run_pair(ServerSide server, ClientSide client_side, PairOptions options = {}) {
  asio::io_context io;
  asio::ssl::context server_tls(asio::ssl::context::tls_server);
  server_tls.use_certificate_chain_file(pki().cert_file);
  server_tls.use_private_key_file(pki().key_file, asio::ssl::context::pem);
  if (options.server_max_version) SSL_CTX_set_max_proto_version(server_tls.native_handle(), options.server_max_version);
  tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  auto tls = client();

  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        Server peer(co_await acceptor.async_accept(asio::use_awaitable), server_tls);
        if (options.handshakes) co_await peer.async_handshake(Server::server, asio::use_awaitable);
        co_await server(peer);
      },
      rethrow);
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        TlsStream stream(io.get_executor(), tls->context());
        co_await stream.next_layer().async_connect(acceptor.local_endpoint(), asio::use_awaitable);
        const std::string peer = "localhost:" + std::to_string(acceptor.local_endpoint().port());
        EXPECT_TRUE(tls->prepare(stream.native_handle(), "localhost", peer));
        if (options.handshakes) co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
        co_await client_side(stream);
      },
      rethrow);
  io.run_for(20s);
  EXPECT_TRUE(io.stopped()) << "a side did not finish";
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 engine(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(engine());
  return out;
}

TEST(TlsStream, CarriesBytesBothWaysExactly) {
  // A head of many small pieces (gathered into one record) and a body of many records.
  std::vector<std::string> pieces;
  for (int i = 0; i < 300; ++i) pieces.push_back("piece " + std::to_string(i) + "\r\n");
  const std::string body = random_bytes(300'001, 1);
  std::string sent;
  for (const auto& p : pieces) sent += p;
  sent += body;

  std::string server_got(sent.size(), '\0');
  std::string client_got(sent.size(), '\0');
  run_pair(
      [&](Server& peer) -> asio::awaitable<void> {
        co_await asio::async_read(peer, asio::buffer(server_got), asio::use_awaitable);
        co_await asio::async_write(peer, asio::buffer(server_got), asio::use_awaitable);
      },
      [&](TlsStream& stream) -> asio::awaitable<void> {
        std::vector<asio::const_buffer> buffers;
        for (const auto& p : pieces) buffers.push_back(asio::buffer(p));
        buffers.push_back(asio::buffer(body));
        co_await asio::async_write(stream, buffers, asio::use_awaitable);
        co_await asio::async_read(stream, asio::buffer(client_got), asio::use_awaitable);
      });
  EXPECT_TRUE(server_got == sent);
  EXPECT_TRUE(client_got == sent);
}

// How the read after the server's last data ends: as Asio's TLS stream reports it.
TEST(TlsStream, TheEndOfASessionIsReportedAsAsioReportsIt) {
  struct Case {
    const char* name;
    std::function<asio::awaitable<void>(Server&)> end;
    error_code expected;
  };
  const std::vector<Case> cases{
      {"close_notify, then the TCP close",
       [](Server& peer) -> asio::awaitable<void> {
         error_code ignored;
         co_await peer.async_shutdown(asio::redirect_error(asio::use_awaitable, ignored));
         peer.next_layer().close();
       },
       asio::error::eof},
      {"the TCP close alone",
       [](Server& peer) -> asio::awaitable<void> {
         peer.next_layer().close();
         co_return;
       },
       asio::ssl::error::stream_truncated},
      {"half a record, then the TCP close",
       [](Server& peer) -> asio::awaitable<void> {
         co_await asio::async_write(peer.next_layer(), asio::buffer("\x17\x03\x03\x40", 4), asio::use_awaitable);
         peer.next_layer().close();
       },
       asio::ssl::error::stream_truncated},
  };
  for (const auto& c : cases) {
    std::string got;
    error_code ended;
    run_pair(
        [&](Server& peer) -> asio::awaitable<void> {
          co_await asio::async_write(peer, asio::buffer("last words", 10), asio::use_awaitable);
          co_await c.end(peer);
        },
        [&](TlsStream& stream) -> asio::awaitable<void> {
          for (;;) {
            char buffer[64];
            auto n = co_await stream.async_read_some(asio::buffer(buffer),
                                                     asio::redirect_error(asio::use_awaitable, ended));
            if (ended) break;
            got.append(buffer, n);
          }
        });
    EXPECT_EQ(got, "last words") << c.name;
    EXPECT_EQ(ended, c.expected) << c.name << ": " << ended.message();
  }
}

TEST(TlsStream, TheTcpStreamsDeadlineBoundsTheHandshakeAndEachRead) {
  for (const bool server_handshakes : {false, true}) {
    error_code ec;
    run_pair(
        [](Server& peer) -> asio::awaitable<void> {
          // Silent until the client has given up.
          asio::steady_timer wait(peer.get_executor(), 1s);
          co_await wait.async_wait(asio::use_awaitable);
        },
        [&](TlsStream& stream) -> asio::awaitable<void> {
          stream.next_layer().expires_after(100ms);
          if (!server_handshakes) {
            co_await stream.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
            co_return;
          }
          char byte;
          co_await stream.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
        },
        {.handshakes = server_handshakes});
    EXPECT_EQ(ec, beast::error::timeout) << (server_handshakes ? "read" : "handshake") << ": " << ec.message();
  }
}

// A TLS 1.3 server may change its keys mid-stream and ask the client to change its own: the
// client reads on under the new keys while its write, sending more than the sockets hold, answers.
TEST(TlsStream, AReadAndAWriteRunTogetherThroughAKeyUpdate) {
  const std::string down = random_bytes(1 << 20, 2);
  const std::string up = random_bytes(16 << 20, 3);  // more than the sockets hold
  std::string server_got(up.size(), '\0');
  std::string client_got(down.size(), '\0');
  run_pair(
      [&](Server& peer) -> asio::awaitable<void> {
        EXPECT_EQ(SSL_version(peer.native_handle()), TLS1_3_VERSION);
        EXPECT_EQ(SSL_key_update(peer.native_handle(), SSL_KEY_UPDATE_REQUESTED), 1);
        co_await asio::async_write(peer, asio::buffer(down), asio::use_awaitable);
        co_await asio::async_read(peer, asio::buffer(server_got), asio::use_awaitable);
      },
      [&](TlsStream& stream) -> asio::awaitable<void> {
        co_await (asio::async_write(stream, asio::buffer(up), asio::use_awaitable) &&
                  asio::async_read(stream, asio::buffer(client_got), asio::use_awaitable));
      });
  EXPECT_TRUE(server_got == up);
  EXPECT_TRUE(client_got == down);
}

// With TLS 1.2 the server may start a new handshake mid-stream: the client's read answers its
// request with a hello while the client's write is sending, and the write then needs the
// server's answer while the read may be waiting for data.
TEST(TlsStream, AReadAndAWriteRunTogetherThroughARenegotiation) {
  const std::string down = random_bytes(64 << 10, 4);
  const std::string up = random_bytes(16 << 20, 5);  // more than the sockets hold
  std::string server_got(up.size(), '\0');
  std::string client_got(down.size(), '\0');
  bool renegotiated = false;
  run_pair(
      [&](Server& peer) -> asio::awaitable<void> {
        EXPECT_EQ(SSL_version(peer.native_handle()), TLS1_2_VERSION);
        EXPECT_EQ(SSL_renegotiate(peer.native_handle()), 1);
        co_await asio::async_write(peer, asio::buffer(down), asio::use_awaitable);
        co_await asio::async_read(peer, asio::buffer(server_got), asio::use_awaitable);
        renegotiated = SSL_renegotiate_pending(peer.native_handle()) == 0;
      },
      [&](TlsStream& stream) -> asio::awaitable<void> {
        co_await (asio::async_write(stream, asio::buffer(up), asio::use_awaitable) &&
                  asio::async_read(stream, asio::buffer(client_got), asio::use_awaitable));
      },
      {.server_max_version = TLS1_2_VERSION});
  EXPECT_TRUE(renegotiated);
  EXPECT_TRUE(server_got == up);
  EXPECT_TRUE(client_got == down);
}

}  // namespace
}  // namespace corvane::net
