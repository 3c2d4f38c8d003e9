// One TLS connection on loopback for the TLS stream's tests: Asio's own TLS stream as the
// server, the stream under test as the client, both on one thread.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <functional>
#include <string>

#include "net/tls_stream.h"
#include "net/tls_test_client.h"

namespace corvane::net::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

using Server = asio::ssl::stream<tcp::socket>;
using ServerSide = std::function<asio::awaitable<void>(Server&)>;
using ClientSide = std::function<asio::awaitable<void>(TlsStream&)>;

inline void rethrow(std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
}

struct PairOptions {
  bool handshakes = true;  // false: the server never answers the client's hello
  int server_max_version = 0;
};

// One connection: the server shakes hands, then runs `server`; the client connects, shakes hands,
// then runs `client_side`. Both on one thread.
inline void run_pair(ServerSide server, ClientSide client_side, PairOptions options = {}) {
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

}  // namespace corvane::net::testing
