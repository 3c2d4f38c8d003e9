// The endpoint server on loopback, as clients meet it: its routes, its refusals, its deadlines,
// and a flood of idle connections.
#include "ops/http_endpoints.h"
#include "runtime/runtime.h"
#include "support/http_get.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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
  // The two 413 rows announce a body on a GET, by length and by chunks; the two 431 rows put 100
  // KiB once into a field name and once into a value. Paths match exactly, so a trailing slash is
  // a 404.
  const std::vector<Refused> refused{
      {"GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 404},
      {"GET /healthz/ HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 404},
      {"POST /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nabcd", 405},
      {"HEAD /healthz HTTP/1.1\r\nHost: x\r\n\r\n", 405},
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
      EXPECT_EQ(answer->header("allow"), "GET");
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
