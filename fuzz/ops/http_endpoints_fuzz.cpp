// libFuzzer target: the operators' endpoint server (src/ops/http_endpoints.*) on loopback, fed
// the input as what one client sends it.
//
// The first byte of the input chooses:
//   bit 0     the client ends its side once it has sent everything (else it keeps it open and
//             only reads)
//   bits 1-7  the size of the pieces the rest goes out in: N * 8 bytes (0: at once)
// The rest is sent as it is, then the client reads until the server ends the connection.
//
// Besides the sanitizers it checks that the server ends the connection by itself, within its
// deadlines after the last byte arrived, and cleanly (never a reset: what the client still sent
// is read first); that everything it sends is a run of answers, each starting with a status
// line; that a first head longer than the limit is never answered from a route, and that the
// answer to a first HEAD carries no content. After each input a probe on a new connection must
// still be answered.
#include "ops/http_endpoints.h"
#include "runtime/runtime.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr corvane::ops::EndpointLimits limits{
    .head_bytes = 512, .head_timeout = 30ms, .write_timeout = 30ms, .drain_timeout = 30ms, .max_connections = 4};
// The server's own bounds after the last byte, and room for a busy machine under the sanitizers
// (a server that hangs never ends the connection at all).
constexpr auto end_bound = limits.head_timeout + limits.write_timeout + limits.drain_timeout + 5s;

[[noreturn]] void fail(const char* what, std::string_view received) {
  std::fprintf(stderr, "http_endpoints_fuzz: %s; received %zu bytes: %.*s\n", what, received.size(),
               static_cast<int>(std::min<std::size_t>(received.size(), 400)), received.data());
  std::abort();
}

struct Server {
  Server() {
    corvane::ops::EndpointRoutes routes;
    routes["/healthz"] = [] { return corvane::ops::EndpointReply{200, "text/plain; charset=utf-8", "ok\n"}; };
    routes["/metrics"] = [] { return corvane::ops::EndpointReply{503, "text/plain; version=0.0.4", "m 1\n"}; };
    auto listening = corvane::ops::HttpEndpoints::listen(
        runtime.executor(), {boost::asio::ip::make_address("127.0.0.1"), 0}, std::move(routes), limits);
    if (!listening) std::abort();
    endpoints = std::move(*listening);
    port = endpoints->local_endpoint().port();
  }
  corvane::Runtime runtime{1};
  std::unique_ptr<corvane::ops::HttpEndpoints> endpoints;
  std::uint16_t port = 0;
};

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) std::abort();
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Reads until the server ends the connection; fails the run when it does not within the bound,
// or resets it.
std::string read_to_end(int fd) {
  std::string received;
  const auto deadline = Clock::now() + end_bound;
  char chunk[16384];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) fail("the server did not end the connection within its deadlines", received);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n > 0) {
      received.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == ECONNRESET) fail("the server reset the connection", received);
    return received;
  }
}

// Each answer: a status line, then a head; those that carry content say how much.
void check_answers(std::string_view received, std::string_view sent) {
  const std::size_t first_head_end = sent.find("\r\n\r\n");
  const bool first_too_long = first_head_end == std::string_view::npos ? sent.size() > limits.head_bytes
                                                                       : first_head_end + 4 > limits.head_bytes;
  const bool first_is_head = sent.starts_with("HEAD ");
  for (int index = 0; !received.empty(); ++index) {
    if (!received.starts_with("HTTP/1.1 ") && !received.starts_with("HTTP/1.0 ")) fail("not a status line", received);
    const std::string_view status = received.substr(9, 3);
    const std::size_t head_end = received.find("\r\n\r\n");
    if (head_end == std::string_view::npos) fail("an answer's head does not end", received);
    const std::string_view head = received.substr(0, head_end + 4);
    std::size_t length = 0;
    if (const auto at = head.find("\r\nContent-Length: "); at != std::string_view::npos)
      length = std::strtoul(std::string(head.substr(at + 18, 10)).c_str(), nullptr, 10);
    if (index == 0 && first_too_long && (status == "200" || status == "503" || status == "404"))
      fail("a head longer than the limit was answered", received);
    if (index == 0 && first_is_head && !first_too_long && status != "400") length = 0;
    // A later HEAD's answer cannot be told from the request bytes alone: its content is absent
    // when the next answer, or the end, follows its head.
    const std::string_view after = received.substr(head.size());
    if (index > 0 && (after.empty() || after.starts_with("HTTP/1.")) && sent.find("HEAD") != std::string_view::npos)
      length = 0;
    if (head.size() + length > received.size()) fail("an answer is cut short", received);
    received.remove_prefix(head.size() + length);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Server server;
  if (size == 0) return 0;
  const bool end_our_side = data[0] & 1;
  const std::size_t piece = (data[0] >> 1) * 8;
  const std::string_view sent(reinterpret_cast<const char*>(data + 1), size - 1);

  const int fd = connect_to(server.port);
  for (std::size_t at = 0; at < sent.size();) {
    const std::size_t n = piece == 0 ? sent.size() - at : std::min(piece, sent.size() - at);
    const ssize_t written = ::send(fd, sent.data() + at, n, MSG_NOSIGNAL);
    if (written <= 0) break;  // the server refused and ended the connection
    at += static_cast<std::size_t>(written);
  }
  if (end_our_side) ::shutdown(fd, SHUT_WR);
  const std::string received = read_to_end(fd);
  ::close(fd);
  check_answers(received, sent);

  const int probe = connect_to(server.port);
  const std::string_view request = "GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  if (::send(probe, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    fail("the probe could not be sent", {});
  const std::string answer = read_to_end(probe);
  ::close(probe);
  if (!answer.starts_with("HTTP/1.1 200 OK\r\n") || !answer.ends_with("\r\n\r\nok\n")) fail("the probe was not answered", answer);
  return 0;
}
