// Connections against a loopback TLS server: session resumption and the session cache's bounds,
// the certificate checks, every step on the connection's strand, and an idle connection moved to
// another worker.
#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>

#include "net/connection.h"
#include "runtime/runtime.h"
#include "runtime/spread.h"
#include "support/http_server.h"
#include "net/tls_test_client.h"

namespace corvane::net {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using test::HttpServer;
using test::RecordedRequest;
using test::respond;

struct Outcome {
  std::string failure;  // empty when the exchange succeeded
  bool resumed = false;
  bool every_step_on_strand = true;
};

// One connection to 127.0.0.1:`port` for `host`, offered `peer`'s session; a GET whose whole
// answer is read (TLS 1.3 grants sessions after the handshake). Runs on a two-thread pool, as the
// bot's runtime does, through on_strand.
Outcome exchange(TlsClient& tls, std::uint16_t port, std::string host, std::string peer) {
  asio::thread_pool pool(2);
  auto run = [&]() -> asio::awaitable<Outcome> {
    Connection connection(own_strand(pool.get_executor()));
    auto steps = [&]() -> asio::awaitable<Outcome> {
      Outcome out;
      auto step_done = [&] { out.every_step_on_strand = out.every_step_on_strand && connection.on_its_strand(); };
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      const std::vector endpoints{asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port)};
      if (auto ec = co_await connection.connect(endpoints, deadline)) {
        out.failure = ec.message();
        co_return out;
      }
      step_done();
      if (auto failed = co_await connection.start_tls(tls, host, peer, deadline)) {
        out.failure = handshake_failure(connection.tls().native_handle(), failed->error) + failed->setup_error;
        co_return out;
      }
      step_done();
      http::request<http::empty_body> request{http::verb::get, "/", 11};
      request.set(http::field::host, host);
      boost::system::error_code ec;
      co_await http::async_write(connection.tls(), request, asio::redirect_error(asio::use_awaitable, ec));
      step_done();
      http::response<http::string_body> response;
      if (!ec)
        co_await http::async_read(connection.tls(), connection.buffer(), response,
                                  asio::redirect_error(asio::use_awaitable, ec));
      step_done();
      if (ec) out.failure = ec.message();
      out.resumed = SSL_session_reused(connection.tls().native_handle()) == 1;
      co_return out;
    };
    Outcome cancelled{"cancelled"};  // named: g++ 12 and temporaries inside co_await
    co_return co_await on_strand(connection.strand(), steps(), std::move(cancelled));
  };
  return asio::co_spawn(pool, run, asio::use_future).get();
}

TEST(ConnectionTest, SessionsResumeOnlyWithTheirOwnPeerAndEveryStepRunsOnTheStrand) {
  HttpServer server([](const RecordedRequest&) { return respond(200, "ok"); },
                    test::TlsFiles{pki().cert_file, pki().key_file});
  auto tls = client();
  const std::string peer = "localhost:" + std::to_string(server.port());

  Outcome first = exchange(*tls, server.port(), "localhost", peer);
  EXPECT_EQ(first.failure, "");
  EXPECT_FALSE(first.resumed);
  EXPECT_TRUE(first.every_step_on_strand);
  EXPECT_EQ(tls->sessions().size(), 1u);
  for (int i = 0; i < 2; ++i) {
    Outcome again = exchange(*tls, server.port(), "localhost", peer);
    EXPECT_EQ(again.failure, "");
    EXPECT_TRUE(again.resumed) << i;
    EXPECT_TRUE(again.every_step_on_strand);
  }
  // Another peer name is never offered this peer's session.
  EXPECT_FALSE(exchange(*tls, server.port(), "localhost", "elsewhere:1").resumed);
  EXPECT_EQ(tls->sessions().size(), 2u);
  EXPECT_EQ(server.handshakes(), 4u);
}

TEST(ConnectionTest, TheSessionCacheDropsTheLeastRecentlyUsedPeer) {
  HttpServer server([](const RecordedRequest&) { return respond(200, "ok"); },
                    test::TlsFiles{pki().cert_file, pki().key_file});
  auto tls = client();
  auto peer = [](std::size_t i) { return "peer" + std::to_string(i); };
  const std::size_t full = TlsSessionCache::max_peers;
  for (std::size_t i = 0; i < full; ++i) ASSERT_EQ(exchange(*tls, server.port(), "localhost", peer(i)).failure, "");
  ASSERT_EQ(tls->sessions().size(), full);
  // The first peer is used again; a new one then takes the place of the second, now the least
  // recently used.
  EXPECT_TRUE(exchange(*tls, server.port(), "localhost", peer(0)).resumed);
  EXPECT_FALSE(exchange(*tls, server.port(), "localhost", peer(full)).resumed);
  EXPECT_EQ(tls->sessions().size(), full);
  EXPECT_TRUE(exchange(*tls, server.port(), "localhost", peer(0)).resumed);
  EXPECT_FALSE(exchange(*tls, server.port(), "localhost", peer(1)).resumed);
}

// A TLS 1.3 ticket used twice would let an observer link the two connections: each connection
// is offered a ticket of its own, or none.
TEST(ConnectionTest, ATls13TicketIsOfferedToOneConnectionOnly) {
  HttpServer server([](const RecordedRequest&) { return respond(200, "ok"); },
                    test::TlsFiles{pki().cert_file, pki().key_file});
  auto tls = client();
  const std::string peer = "localhost:" + std::to_string(server.port());
  ASSERT_EQ(exchange(*tls, server.port(), "localhost", peer).failure, "");  // the server grants tickets

  std::vector<std::string> offered;
  for (std::size_t i = 0; i < TlsSessionCache::max_tickets + 2; ++i) {
    SSL* ssl = SSL_new(tls->context().native_handle());
    ASSERT_TRUE(tls->prepare(ssl, "localhost", peer));
    if (const SSL_SESSION* session = SSL_get_session(ssl)) {
      EXPECT_EQ(SSL_SESSION_get_protocol_version(session), TLS1_3_VERSION);
      const unsigned char* ticket = nullptr;
      std::size_t size = 0;
      SSL_SESSION_get0_ticket(session, &ticket, &size);
      offered.emplace_back(reinterpret_cast<const char*>(ticket), size);
    }
    SSL_free(ssl);
  }
  ASSERT_FALSE(offered.empty());
  std::sort(offered.begin(), offered.end());
  EXPECT_EQ(std::adjacent_find(offered.begin(), offered.end()), offered.end()) << "a ticket was offered twice";
  EXPECT_EQ(tls->sessions().size(), 0u);
}

TEST(ConnectionTest, CertificateMustMatchTheNameOrAddress) {
  HttpServer server([](const RecordedRequest&) { return respond(200, "ok"); },
                    test::TlsFiles{pki().cert_file, pki().key_file});
  auto tls = client(X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  for (const char* host : {"localhost", "127.0.0.1"})
    EXPECT_EQ(exchange(*tls, server.port(), host, host).failure, "") << host;
  const auto other = exchange(*tls, server.port(), "other.example", "other.example");
  EXPECT_NE(other.failure.find("hostname mismatch"), std::string::npos) << other.failure;
  const auto address = exchange(*tls, server.port(), "127.0.0.2", "127.0.0.2");
  EXPECT_NE(address.failure.find("IP address mismatch"), std::string::npos) << address.failure;
}

// A connection taken from the pool by a handling on another worker moves there with its
// session: its next request runs every step on that worker's thread, on the same TCP and TLS
// connection, and its answer is whole. Moving to the worker it is on changes nothing.
TEST(ConnectionTest, AnIdleConnectionMovesToAnotherWorkerWithItsSession) {
  for (const bool secure : {true, false}) {
    SCOPED_TRACE(secure ? "TLS" : "plain");
    HttpServer server([](const RecordedRequest& r) { return respond(200, "answer to " + r.target); },
                      secure ? std::optional(test::TlsFiles{pki().cert_file, pki().key_file}) : std::nullopt);
    auto tls = client();
    Runtime runtime(2);
    const auto thread_of = [](asio::io_context& context) {
      return asio::co_spawn(context, []() -> asio::awaitable<std::thread::id> { co_return std::this_thread::get_id(); },
                            asio::use_future)
          .get();
    };
    const std::thread::id workers[] = {thread_of(runtime.context(0)), thread_of(runtime.context(1))};
    Connection connection(own_strand(runtime.context(0).get_executor()));

    // One GET on the connection, every step checked against the thread `on`.
    auto get = [&](std::string target, std::thread::id on) {
      auto steps = [&, target]() -> asio::awaitable<std::string> {
        bool on_thread = true;
        auto step_done = [&] { on_thread = on_thread && std::this_thread::get_id() == on && connection.on_its_strand(); };
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        if (!connection.tcp().socket().is_open()) {
          const std::vector endpoints{asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), server.port())};
          if (auto ec = co_await connection.connect(endpoints, deadline)) co_return ec.message();
          if (secure)
            if (auto failed = co_await connection.start_tls(*tls, "localhost", "localhost", deadline))
              co_return "TLS: " + failed->error.message() + failed->setup_error;
          step_done();
        }
        http::request<http::empty_body> request{http::verb::get, target, 11};
        request.set(http::field::host, "localhost");
        boost::system::error_code ec;
        http::response<http::string_body> response;
        co_await connection.with_stream([&](auto& stream) -> asio::awaitable<void> {
          co_await http::async_write(stream, request, asio::redirect_error(asio::use_awaitable, ec));
          step_done();
          if (!ec)
            co_await http::async_read(stream, connection.buffer(), response, asio::redirect_error(asio::use_awaitable, ec));
          step_done();
        });
        if (ec) co_return ec.message();
        if (!on_thread) co_return "a step ran on another thread";
        co_return response.body();
      };
      auto run = [&]() -> asio::awaitable<std::string> {
        std::string cancelled = "cancelled";
        co_return co_await on_strand(connection.strand(), steps(), std::move(cancelled));
      };
      return asio::co_spawn(connection.strand(), run, asio::use_future).get();
    };

    EXPECT_EQ(get("/first", workers[0]), "answer to /first");
    const auto before = connection.strand();
    EXPECT_TRUE(connection.move_to(runtime.context(0).get_executor()));
    EXPECT_EQ(connection.strand(), before);
    EXPECT_TRUE(connection.move_to(asio::make_strand(runtime.context(1).get_executor())));
    EXPECT_EQ(io_context_of(connection.strand()), &runtime.context(1));
    EXPECT_EQ(get("/second", workers[1]), "answer to /second");
    EXPECT_EQ(get("/third", workers[1]), "answer to /third");
    if (secure) EXPECT_EQ(server.handshakes(), 1u);
    EXPECT_EQ(server.requests().size(), 3u);
    EXPECT_EQ(server.connections(), 1u);
  }
}

}  // namespace
}  // namespace corvane::net
