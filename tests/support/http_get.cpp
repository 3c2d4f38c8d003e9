/*
 * Sends one request over a fresh TCP connection, collects what comes back until the peer closes,
 * then splits it into status, head and body. http_get only builds the request text; http_exchange
 * connects, sends, reads and parses. The end of the connection marks the end of the answer, and a
 * content-length is not looked at.
 */
#include "http_get.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace corvane::test {
namespace {

using Clock = std::chrono::steady_clock;

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Reads until the peer closes; false when the deadline passes first.
bool read_to_end(int fd, std::string& into, Clock::time_point deadline) {
  char chunk[16384];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the deadline decides.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return true;  // the end, or a reset after the answer
    into.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string HttpAnswer::header(const std::string& name) const {
  // The leading line break ties the match to the start of a line, so "type" is not found inside
  // "content-type". Lowering changes no lengths, so a position in the folded copy holds in head
  // too.
  const std::string wanted = "\r\n" + lower(name) + ":";
  const std::string folded = lower(head);
  const auto at = folded.find(wanted);
  if (at == std::string::npos) return {};
  auto begin = at + wanted.size();
  while (begin < head.size() && head[begin] == ' ') ++begin;
  // head has no line break at its end, so for the last header find gives npos and the value runs
  // to the end.
  return head.substr(begin, head.find("\r\n", begin) - begin);
}

int connect_tcp(const std::string& address, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, address.c_str(), &to.sin_addr);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::optional<HttpAnswer> http_exchange(const std::string& address, std::uint16_t port, const std::string& request,
                                        std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  const int fd = connect_tcp(address, port);
  if (fd < 0) return std::nullopt;
  std::size_t sent = 0;
  while (sent < request.size()) {
    // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE and
    // end the process.
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may refuse before it has read everything
    sent += static_cast<std::size_t>(n);
  }
  std::string raw;
  const bool ended = read_to_end(fd, raw, deadline);
  ::close(fd);
  const auto head_end = raw.find("\r\n\r\n");
  if (!ended || head_end == std::string::npos || !raw.starts_with("HTTP/1.")) return std::nullopt;
  HttpAnswer answer;
  answer.head = raw.substr(0, head_end);
  answer.body = raw.substr(head_end + 4);
  // "HTTP/1.1 " takes nine characters, so the status digits start at offset 9.
  answer.status = static_cast<unsigned>(std::atoi(raw.c_str() + 9));
  return answer;
}

std::optional<HttpAnswer> http_get(const std::string& address, std::uint16_t port, const std::string& target,
                                   std::chrono::milliseconds timeout) {
  // read_to_end waits for the close, so a server that kept the connection open would turn its
  // answer into a timeout.
  return http_exchange(address, port,
                       "GET " + target + " HTTP/1.1\r\nHost: " + address + "\r\nConnection: close\r\n\r\n", timeout);
}

}  // namespace corvane::test
