// The endpoint server on loopback, as clients meet it: its routes, its refusals, its deadlines,
// its bounds, its closes, and a flood of idle connections.
#include "ops/http_endpoints.h"
#include "runtime/runtime.h"
#include "support/http_get.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <thread>

namespace corvane::ops {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::connect_tcp;
using test::http_exchange;
using test::http_get;

// What a socket sees next: the peer's close (true) or data or nothing within `bound` (false).
bool closed_within(int fd, std::chrono::milliseconds bound) {
  pollfd p{fd, POLLIN, 0};
  // Zero means the bound ran out and a negative value that poll failed; both count as not closed.
  if (::poll(&p, 1, static_cast<int>(bound.count())) <= 0) return false;
  char byte;
  // After poll, 0 is the orderly end and -1 an error such as a reset, both taken as a close. A
  // waiting byte is consumed and gives false, so one call tells only about the next thing on the
  // socket.
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// What a client reads until the server ends the connection: the bytes, and whether the end was a
// reset rather than a clean close.
struct Received {
  std::string bytes;
  bool reset = false;
  bool ended = false;  // within the bound
};

Received read_to_end(int fd, std::chrono::milliseconds bound = 5s) {
  Received got;
  const auto deadline = Clock::now() + bound;
  char chunk[16384];
  while (Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (::poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) continue;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      got.bytes.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    got.reset = n < 0 && errno == ECONNRESET;
    got.ended = true;
    break;
  }
  return got;
}

// Sends `bytes` on a new connection in pieces of `piece` bytes (0: all at once), a moment apart,
// and reads what comes back to its end.
Received exchange_in_pieces(std::uint16_t port, const std::string& bytes, std::size_t piece) {
  const int fd = connect_tcp("127.0.0.1", port);
  if (fd < 0) return {};
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (piece == 0) piece = bytes.size();
  for (std::size_t at = 0; at < bytes.size(); at += piece) {
    if (at > 0) std::this_thread::sleep_for(1ms);
    const std::size_t n = std::min(piece, bytes.size() - at);
    if (::send(fd, bytes.data() + at, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) break;
  }
  Received got = read_to_end(fd);
  ::close(fd);
  return got;
}

// The count includes the descriptor that the iteration itself opens; it is in both counts that a
// caller compares, so it cancels out.
std::size_t open_fds() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Each test calls start() with its limits before it uses port_. The routes count their calls, so a
// test can tell a refusal made by the server from a reply that came from a handler.
class Endpoints : public ::testing::Test {
 protected:
  void start(EndpointLimits limits) {
    EndpointRoutes routes;
    routes["/healthz"] = [this] {
      ++calls_;
      return EndpointReply{200, "text/plain; charset=utf-8", "ok\n"};
    };
    routes["/metrics"] = [this] {
      ++calls_;
      return EndpointReply{503, "text/plain; version=0.0.4", "m 1\n"};
    };
    // Port 0 lets the system choose a free port; port_ takes the real one from local_endpoint().
    auto listening = HttpEndpoints::listen(runtime_.executor(), {boost::asio::ip::make_address("127.0.0.1"), 0},
                                           std::move(routes), limits);
    ASSERT_TRUE(listening) << listening.error().message();
    endpoints_ = std::move(*listening);
    port_ = endpoints_->local_endpoint().port();
  }

  // Members are destroyed in reverse order: endpoints_ goes before calls_, which its routes
  // increment, and before the runtime_ whose executor it was given.
  Runtime runtime_{2};
  std::atomic<int> calls_{0};
  std::unique_ptr<HttpEndpoints> endpoints_;
  std::uint16_t port_ = 0;
};

TEST_F(Endpoints, AnswersGetOnItsRoutesAndRefusesEverythingElseWithoutCallingThem) {
  start({});
  auto health = http_get("127.0.0.1", port_, "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200u);
  EXPECT_EQ(health->body, "ok\n");
  EXPECT_EQ(health->header("content-type"), "text/plain; charset=utf-8");
  auto metrics = http_get("127.0.0.1", port_, "/metrics?debug=1");  // the query is not part of the path
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 503u);
  EXPECT_EQ(metrics->body, "m 1\n");
  EXPECT_EQ(metrics->header("content-type"), "text/plain; version=0.0.4");
  EXPECT_EQ(calls_, 2);

  struct Refused {
    std::string request;
    unsigned status;
  };
  const std::vector<Refused> refused{
      {"GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 404},
      {"GET /healthz/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 404},
      {"POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nabcd", 405},
      {"PUT /healthz HTTP/1.1\r\nHost: x\r\n\r\n", 405},
      {"GET /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", 413},
      {"GET /healthz HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 413},
      {"GET /healthz HTTP/9.9\r\n\r\n", 400},
      {"GET /healthz HTTP/1.1\r\nHost: x\r\n" + std::string(100 * 1024, 'a') + ": b\r\n\r\n", 431},
      {"GET /healthz HTTP/1.1\r\nHost: x\r\nX-Fill: " + std::string(100 * 1024, 'b') + "\r\n\r\n", 431},
  };
  for (const auto& r : refused) {
    auto answer = http_exchange("127.0.0.1", port_, r.request);
    ASSERT_TRUE(answer) << r.request.substr(0, 60);
    EXPECT_EQ(answer->status, r.status) << r.request.substr(0, 60);
    if (r.status == 405) {
      EXPECT_EQ(answer->header("allow"), "GET, HEAD");
    }
  }
  EXPECT_EQ(calls_, 2);
}

TEST_F(Endpoints, KeepsAConnectionAliveForTheNextRequest) {
  start({});
  // The first request does not ask to close, so HTTP/1.1 keeps the connection for the second.
  // Whatever follows the first head is taken as one body, hence the second status line right after
  // ok.
  auto both = http_exchange("127.0.0.1", port_,
                            "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\nGET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->status, 200u);
  EXPECT_NE(both->body.find("ok\nHTTP/1.1 503 Service Unavailable\r\n"), std::string::npos) << both->body;
  EXPECT_TRUE(both->body.ends_with("\r\n\r\nm 1\n")) << both->body;
}

// HEAD is answered as GET would be, without the content: the next answer on the connection
// follows the head at once.
TEST_F(Endpoints, HeadIsAnsweredWithoutContent) {
  start({});
  auto both = http_exchange("127.0.0.1", port_,
                            "HEAD /healthz HTTP/1.1\r\nHost: x\r\n\r\n"
                            "HEAD /nothing HTTP/1.1\r\nHost: x\r\n\r\n"
                            "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->status, 200u);
  EXPECT_EQ(both->header("content-length"), "3");
  EXPECT_TRUE(both->body.starts_with("HTTP/1.1 404 Not Found\r\n")) << both->body;
  const auto second_end = both->body.find("\r\n\r\n");
  ASSERT_NE(second_end, std::string::npos);
  EXPECT_TRUE(both->body.substr(second_end + 4).starts_with("HTTP/1.1 200 OK\r\n")) << both->body;
  EXPECT_TRUE(both->body.ends_with("\r\n\r\nok\n")) << both->body;
  EXPECT_EQ(calls_, 2);
}

// The bound is on the bytes of the head, however they arrive: a head of exactly `head_bytes` is
// answered, one byte more is refused.
TEST_F(Endpoints, TheHeadLimitHoldsToTheByteWhateverThePieces) {
  constexpr std::size_t limit = 1024;
  start({.head_bytes = limit});
  auto head_of = [](std::size_t size) {
    const std::string start = "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Fill: ";
    return start + std::string(size - start.size() - 4, 'f') + "\r\n\r\n";
  };
  for (const std::size_t size : {limit, limit + 1, limit + 600}) {
    const std::string head = head_of(size);
    ASSERT_EQ(head.size(), size);
    for (const std::size_t piece : {std::size_t{0}, std::size_t{7}, std::size_t{100}, std::size_t{512}, size - 3}) {
      const Received got = exchange_in_pieces(port_, head, piece);
      const char* wanted = size <= limit ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 431 Request Header Fields Too Large\r\n";
      EXPECT_TRUE(got.bytes.starts_with(wanted)) << size << " bytes in pieces of " << piece << ": " << got.bytes.substr(0, 40);
    }
  }
}

// After its last answer the server reads what the client still sends before it closes: the
// client reads the whole answer and a clean end, never a reset.
TEST_F(Endpoints, ALastAnswerEndsCleanlyWhileTheClientStillSends) {
  start({});
  const std::string rest(64 * 1024, 'r');
  const std::pair<std::string, const char*> cases[] = {
      {"GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" + rest, "HTTP/1.1 200 OK\r\n"},
      {"GET /healthz HTTP/1.0\r\n\r\n" + rest, "HTTP/1.0 200 OK\r\n"},
      {"GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" + rest, "HTTP/1.1 404 Not Found\r\n"},
  };
  for (const auto& [request, status_line] : cases) {
    const int fd = connect_tcp("127.0.0.1", port_);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    const Received got = read_to_end(fd);
    ::close(fd);
    EXPECT_TRUE(got.ended) << status_line;
    EXPECT_FALSE(got.reset) << status_line;
    EXPECT_TRUE(got.bytes.starts_with(status_line)) << got.bytes.substr(0, 40);
  }
}

// Full at its cap of 2, the server closes the connection that has waited longest to take a
// third: the other two stay open and are answered.
TEST_F(Endpoints, AtItsCapANewConnectionClosesTheOneThatWaitedLongest) {
  start({.head_timeout = 60s, .max_connections = 2});
  const int oldest = connect_tcp("127.0.0.1", port_);
  const int second = connect_tcp("127.0.0.1", port_);
  ASSERT_GE(oldest, 0);
  ASSERT_GE(second, 0);
  // The server takes them in order: the second is listed once an answer on it has come.
  const std::string keep = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(second, keep.data(), keep.size(), MSG_NOSIGNAL), static_cast<ssize_t>(keep.size()));
  char answer[256];
  ASSERT_GT(::recv(second, answer, sizeof answer, 0), 0);
  const int third = connect_tcp("127.0.0.1", port_);
  ASSERT_GE(third, 0);
  EXPECT_TRUE(closed_within(oldest, 5s));

  const std::string last = "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  for (const int fd : {second, third}) {
    ASSERT_EQ(::send(fd, last.data(), last.size(), MSG_NOSIGNAL), static_cast<ssize_t>(last.size()));
    const Received got = read_to_end(fd);
    EXPECT_TRUE(got.bytes.starts_with("HTTP/1.1 200 OK\r\n")) << got.bytes.substr(0, 40);
    EXPECT_FALSE(got.reset);
  }
  EXPECT_EQ(calls_, 3);
  for (const int fd : {oldest, second, third}) ::close(fd);
}

TEST_F(Endpoints, ASlowClientIsCutAtTheHeadDeadlineAndAnIdleOneToo) {
  start({.head_timeout = 500ms});
  const int idle = connect_tcp("127.0.0.1", port_);
  const int slow = connect_tcp("127.0.0.1", port_);
  ASSERT_GE(idle, 0);
  ASSERT_GE(slow, 0);
  const auto started = Clock::now();
  const std::string head = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  bool cut = false;
  // At one byte per 100 ms the 34 bytes of the head would take 3.4 s, with no gap near 500 ms: a
  // deadline that each byte restarted would let the request through.
  for (std::size_t i = 0; i < head.size() && !cut; ++i) {
    if (::send(slow, &head[i], 1, MSG_NOSIGNAL) != 1) break;
    cut = closed_within(slow, 100ms);
  }
  EXPECT_TRUE(cut || closed_within(slow, 5s));
  // The connections were made before started was read, so the cut may come a little less than 500
  // ms after it.
  EXPECT_GE(Clock::now() - started, 450ms);
  EXPECT_TRUE(closed_within(idle, 5s));
  EXPECT_EQ(calls_, 0);
  ::close(idle);
  ::close(slow);
}

TEST_F(Endpoints, AThousandIdleConnectionsDoNotKeepAProbeOut) {
  // The test holds both ends of a thousand connections.
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_max < 4096) GTEST_SKIP() << "the descriptor limit is below 4096";
  const rlimit raised{4096, limit.rlim_max};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);

  // With 60 s for a head, the deadline cannot free a place during the test; only the limit of 64
  // can make room for the probe.
  start({.head_timeout = 60s, .max_connections = 64});
  const std::size_t before = open_fds();
  std::vector<int> idle;
  for (int i = 0; i < 1000; ++i) {
    const int fd = connect_tcp("127.0.0.1", port_);
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
  }
  auto health = http_get("127.0.0.1", port_, "/healthz", 10s);
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200u);
  // The server keeps at most its 64 connections; those it closed to make room see the end.
  EXPECT_LE(open_fds(), before + 1000 + 64 + 1);
  EXPECT_TRUE(closed_within(idle.front(), 5s));
  for (int fd : idle) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

TEST_F(Endpoints, TheDestructorClosesTheListenerAndEveryConnection) {
  start({});
  const int idle = connect_tcp("127.0.0.1", port_);
  ASSERT_GE(idle, 0);
  ASSERT_TRUE(http_get("127.0.0.1", port_, "/healthz"));
  endpoints_.reset();
  EXPECT_TRUE(closed_within(idle, 5s));
  ::close(idle);
  int refused_after = -1;
  // The listener may close a little after the destructor returns, so up to 100 tries, 20 ms apart,
  // wait for the first refused connect.
  for (int tries = 0; tries < 100; ++tries) {
    const int fd = connect_tcp("127.0.0.1", port_);
    if (fd < 0) {
      refused_after = tries;
      break;
    }
    ::close(fd);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GE(refused_after, 0) << "still accepting connections";
}

TEST_F(Endpoints, AnAddressInUseIsTheOsError) {
  start({});
  // local_endpoint() holds the real port, not 0, so this bind collides with the first server's.
  auto second = HttpEndpoints::listen(runtime_.executor(), endpoints_->local_endpoint(), {});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), boost::asio::error::address_in_use);
}

}  // namespace
}  // namespace corvane::ops
