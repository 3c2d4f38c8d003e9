/*
 * A datagram socket is bound inside a fresh temporary directory, and what arrives on it is handed
 * out as strings. The two collecting methods are loops over next(), which is given the time left
 * until a deadline fixed at the start, so a steady stream of datagrams does not prolong the wait.
 * When setup fails, fd_ stays at -1.
 */
#include "notify_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace corvane::test {
namespace {

using Clock = std::chrono::steady_clock;

// The cast drops the fraction, so 0.4 ms left would become a poll of 0 and the callers would spin;
// the added millisecond makes it 1, and 2.7 ms becomes 3.
std::chrono::milliseconds left(Clock::time_point end) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()) + std::chrono::milliseconds(1);
}

}  // namespace

NotifySocket::NotifySocket() {
  char dir[] = "/tmp/corvane-notify-XXXXXX";
  if (!::mkdtemp(dir)) return;
  dir_ = dir;
  path_ = dir_ + "/notify";
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
  if (fd_ >= 0 && ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

NotifySocket::~NotifySocket() {
  if (fd_ >= 0) ::close(fd_);
  // Closing a unix socket leaves its file in place, so the directory is removed with its contents.
  if (!dir_.empty()) std::filesystem::remove_all(dir_);
}

std::optional<std::string> NotifySocket::next(std::chrono::milliseconds bound) {
  pollfd p{fd_, POLLIN, 0};
  // A negative timeout would make poll wait for ever, hence the floor of 0. With fd_ at -1 poll
  // ignores the entry and the call just times out.
  if (::poll(&p, 1, static_cast<int>(std::max<long long>(bound.count(), 0))) <= 0) return std::nullopt;
  char buffer[4096];
  const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
  // An empty datagram gives 0 and is returned as an empty string, distinct from nothing.
  if (n < 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

std::vector<std::string> NotifySocket::during(std::chrono::milliseconds window) {
  std::vector<std::string> seen;
  const auto end = Clock::now() + window;
  while (Clock::now() < end)
    if (auto message = next(left(end))) seen.push_back(*message);
  return seen;
}

std::optional<std::vector<std::string>> NotifySocket::until(const std::string& text, std::chrono::milliseconds bound) {
  std::vector<std::string> seen;
  const auto end = Clock::now() + bound;
  while (Clock::now() < end) {
    auto message = next(left(end));
    // What was collected before the time ran out is discarded.
    if (!message) break;
    seen.push_back(*message);
    if (message->find(text) != std::string::npos) return seen;
  }
  return std::nullopt;
}

bool any_holds(const std::vector<std::string>& messages, const std::string& text) {
  for (const auto& m : messages)
    if (m.find(text) != std::string::npos) return true;
  return false;
}

}  // namespace corvane::test
