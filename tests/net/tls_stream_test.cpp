// The TLS stream against Asio's own TLS stream as the server, on loopback: bytes both ways
// exactly, how the end of a session is reported, the TCP deadline on every step, a read beside a
// write through a key update, a renegotiation refused, and how an operation that waits for the
// other one ends when it is cancelled or when the other one's send fails, and steps after the
// end of the input.
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>

#include <poll.h>

#include <random>
#include <vector>

#include "net/tls_pair.h"

namespace corvane::net {
namespace {

using namespace testing;
namespace beast = boost::beast;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

// Reads until the client has gone, answering nothing.
asio::awaitable<void> silent(Server& peer) {
  char byte;
  error_code ignored;
  co_await peer.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ignored));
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

// With TLS 1.2 a server may ask for a new handshake mid-stream. The client refuses it with a
// no_renegotiation alert, which OpenSSL's server answers by ending the session: what came before
// is intact, and both sides end with an error instead of a second handshake.
TEST(TlsStream, ARenegotiationIsRefused) {
  const std::string down = random_bytes(64 << 10, 4);
  std::string client_got(down.size(), '\0');
  error_code server_ended;
  error_code client_ended;
  run_pair(
      [&](Server& peer) -> asio::awaitable<void> {
        EXPECT_EQ(SSL_version(peer.native_handle()), TLS1_2_VERSION);
        EXPECT_EQ(SSL_renegotiate(peer.native_handle()), 1);
        co_await asio::async_write(peer, asio::buffer(down), asio::use_awaitable);
        char byte;
        co_await peer.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, server_ended));
        peer.next_layer().close();
      },
      [&](TlsStream& stream) -> asio::awaitable<void> {
        co_await asio::async_read(stream, asio::buffer(client_got), asio::use_awaitable);
        error_code ignored;
        co_await asio::async_write(stream, asio::buffer("x", 1), asio::redirect_error(asio::use_awaitable, ignored));
        char byte;
        co_await stream.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, client_ended));
      },
      {.server_max_version = TLS1_2_VERSION});
  EXPECT_TRUE(client_got == down);
  EXPECT_EQ(server_ended.category(), asio::error::get_ssl_category()) << server_ended.message();
  EXPECT_EQ(ERR_GET_REASON(static_cast<unsigned long>(server_ended.value())), SSL_R_NO_RENEGOTIATION)
      << server_ended.message();
  EXPECT_TRUE(client_ended) << "the client read on after the refusal";
}

// A read waits while the other operation reads the socket, a write while it sends. Cancelled,
// the waiting operation ends at once with operation_aborted, and does not wait again. (The other
// operation is played here by taking the socket's input or output as it would.)
TEST(TlsStream, AnOperationWaitingForTheOtherOneEndsWhenCancelled) {
  for (const bool read : {true, false}) {
    error_code ended;
    run_pair(silent, [&](TlsStream& stream) -> asio::awaitable<void> {
      asio::steady_timer finished(stream.get_executor(), asio::steady_timer::time_point::max());
      asio::cancellation_signal cancel;
      auto done = asio::bind_cancellation_slot(cancel.slot(), [&](error_code ec, std::size_t) {
        ended = ec;
        finished.cancel();
      });
      char byte = 'x';
      if (read) {
        (void)stream.begin_read();
        stream.async_read_some(asio::buffer(&byte, 1), std::move(done));
      } else {
        (void)stream.begin_flush();
        stream.async_write_some(asio::buffer(&byte, 1), std::move(done));
      }
      cancel.emit(asio::cancellation_type::terminal);
      error_code ignored;
      co_await finished.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      stream.next_layer().close();
    });
    EXPECT_EQ(ended, asio::error::operation_aborted) << (read ? "read: " : "write: ") << ended.message();
  }
}

// A write's records made while the other operation sends are sent by that operation as it goes
// on. When that send fails, the records are lost: the write fails with the send's error, and it
// does not end before the send does.
TEST(TlsStream, AWriteWhoseRecordsTheOtherOperationFailedToSendFails) {
  error_code ended;
  run_pair(silent, [&](TlsStream& stream) -> asio::awaitable<void> {
    asio::steady_timer finished(stream.get_executor(), asio::steady_timer::time_point::max());
    bool done = false;
    const std::size_t first = stream.begin_flush().size();  // the other operation sends
    stream.async_write_some(asio::buffer("hello", 5), [&](error_code ec, std::size_t) {
      ended = ec;
      done = true;
      finished.cancel();
    });
    // Its send ends, and it goes on to send what was made meanwhile: the write's records.
    stream.end_flush({}, first);
    (void)stream.begin_flush();
    const auto executor = co_await asio::this_coro::executor;
    for (int i = 0; i < 3; ++i) co_await asio::post(executor, asio::use_awaitable);
    EXPECT_FALSE(done) << "the write ended while its records were still on their way";
    stream.end_flush(asio::error::broken_pipe, 0);
    error_code ignored;
    if (!done) co_await finished.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    stream.next_layer().close();
  });
  EXPECT_EQ(ended, asio::error::broken_pipe) << ended.message();
}

// Once the socket has reported its end, every later step that wants input fails at once, as the
// step that met the end did: none reads the socket again, where it would wait out its deadline.
// The server answers the hello with the start of a record announcing 16 KiB, then ends the TCP
// connection; the handshake fails, and so does what comes after it or runs beside it.
// Waits until the peer's end of the TCP stream has arrived: everything it sent before is in the
// socket's queue.
asio::awaitable<void> until_peer_closed(TlsStream& stream) {
  asio::steady_timer pause(stream.get_executor());
  for (;;) {
    pollfd fd{stream.next_layer().socket().native_handle(), POLLRDHUP, 0};
    if (::poll(&fd, 1, 0) == 1 && (fd.revents & POLLRDHUP)) co_return;
    pause.expires_after(1ms);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

// Records that are all in the socket come out of one read, however many they are (the first
// socket read, of one record's room, fills it, and the next takes the rest); a failure met after
// their bytes waits for the next read, and holds the connection back from reuse meanwhile.
TEST(TlsStream, OneReadHandsOutEveryRecordAtHandAndKeepsTheFailureAfterThem) {
  const std::string body = random_bytes(40'000, 2);  // three records
  std::string got(64 * 1024, '\0');
  std::size_t first = 0;
  std::size_t unread_between = 0;
  std::size_t room_while_streaming = 0, room_when_idle = 0;
  error_code first_ec, second_ec;
  run_pair(
      [&](Server& peer) -> asio::awaitable<void> {
        co_await asio::async_write(peer, asio::buffer(body), asio::use_awaitable);
        // A record no key opens: its tag fails to verify.
        const std::string forged = std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, 'f');
        co_await asio::async_write(peer.next_layer(), asio::buffer(forged), asio::use_awaitable);
        peer.next_layer().shutdown(tcp::socket::shutdown_send);
        co_await silent(peer);
      },
      [&](TlsStream& stream) -> asio::awaitable<void> {
        co_await until_peer_closed(stream);
        first = co_await stream.async_read_some(asio::buffer(got), asio::redirect_error(asio::use_awaitable, first_ec));
        unread_between = stream.unread();
        char more[16];
        co_await stream.async_read_some(asio::buffer(more), asio::redirect_error(asio::use_awaitable, second_ec));
        // The reads filled a record's room, so the next one would take 64 KiB; once the stream
        // is idle it gives that back and starts again from a record's room.
        room_while_streaming = stream.begin_read().size();
        stream.end_read(0, {});
        stream.release_room();
        room_when_idle = stream.begin_read().size();
        stream.end_read(0, {});
        stream.next_layer().close();
      });
  EXPECT_FALSE(first_ec) << first_ec.message();
  ASSERT_EQ(first, body.size());
  EXPECT_TRUE(got.substr(0, first) == body);
  EXPECT_GT(unread_between, 0u);
  EXPECT_EQ(second_ec.category(), asio::error::get_ssl_category()) << second_ec.message();
  EXPECT_EQ(room_while_streaming, 64u * 1024);
  EXPECT_LT(room_when_idle, 17u * 1024);
}

TEST(TlsStream, StepsAfterTheEndOfTheInputFailAtOnce) {
  struct Case {
    const char* name;
    bool write_beside_handshake;  // else a read and a write after the handshake, one by one
  };
  for (const Case c : {Case{"after the handshake", false}, Case{"a write beside the handshake", true}}) {
    std::vector<error_code> ended;
    run_pair(
        [](Server& peer) -> asio::awaitable<void> {
          // The whole ClientHello record (OpenSSL 3.5's, with its post-quantum key share, is over
          // 1 KiB): a close with unread bytes would be a reset, not the end of the stream.
          unsigned char head[5];
          co_await asio::async_read(peer.next_layer(), asio::buffer(head), asio::use_awaitable);
          std::vector<char> hello((head[3] << 8) | head[4]);
          co_await asio::async_read(peer.next_layer(), asio::buffer(hello), asio::use_awaitable);
          co_await asio::async_write(peer.next_layer(), asio::buffer("\x16\x03\x03\x40\x00" "abc", 8),
                                     asio::use_awaitable);
          peer.next_layer().close();
        },
        [&](TlsStream& stream) -> asio::awaitable<void> {
          stream.next_layer().expires_after(3s);
          const auto record = [&](error_code ec, std::size_t = 0) { ended.push_back(ec); };
          char byte = 'x';
          error_code ec;
          if (c.write_beside_handshake) {
            asio::steady_timer finished(stream.get_executor(), asio::steady_timer::time_point::max());
            const auto one_ended = [&](error_code ec, std::size_t = 0) {
              record(ec);
              if (ended.size() == 2) finished.cancel();
            };
            stream.async_handshake(asio::ssl::stream_base::client, one_ended);
            stream.async_write_some(asio::buffer(&byte, 1), one_ended);
            co_await finished.async_wait(asio::redirect_error(asio::use_awaitable, ec));
          } else {
            co_await stream.async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
            record(ec);
            co_await stream.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
            record(ec);
            co_await stream.async_write_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
            record(ec);
          }
          stream.next_layer().close();
        },
        {.handshakes = false});
    ASSERT_EQ(ended.size(), c.write_beside_handshake ? 2u : 3u) << c.name;
    for (const auto& ec : ended) EXPECT_EQ(ec, asio::ssl::error::stream_truncated) << c.name << ": " << ec.message();
  }
}

}  // namespace
}  // namespace corvane::net
