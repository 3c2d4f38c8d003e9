// A stand-in for Redis on loopback that answers each command as the test says: for a broken or
// hostile server that a real redis-server cannot play. One client at a time.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace corvane::coord {

class ScriptedRedis {
 public:
  // `answer` gives the bytes of the reply to a command's words.
  using Answer = std::function<std::string(const std::vector<std::string>&)>;

  explicit ScriptedRedis(Answer answer) : answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot listen");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedRedis() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    if (const int peer = peer_; peer >= 0) ::shutdown(peer, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }

 private:
  void serve() {
    while (!stopping_) {
      const int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (peer < 0) return;
      peer_ = peer;
      std::string in;
      char buffer[4096];
      for (ssize_t got; (got = ::read(peer, buffer, sizeof buffer)) > 0;) {
        in.append(buffer, static_cast<std::size_t>(got));
        while (auto words = take_command(in)) {
          const std::string reply = answer_(*words);
          if (::send(peer, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) break;
        }
      }
      peer_ = -1;
      ::close(peer);
    }
  }

  // One whole command ("*N\r\n" and N "$len\r\nbytes\r\n") from the front of `in`, if it is there.
  static std::optional<std::vector<std::string>> take_command(std::string& in) {
    std::size_t at = 0;
    auto line = [&]() -> std::optional<std::string> {
      const auto end = in.find("\r\n", at);
      if (end == std::string::npos) return std::nullopt;
      std::string text = in.substr(at, end - at);
      at = end + 2;
      return text;
    };
    const auto count = line();
    if (!count || count->empty() || (*count)[0] != '*') return std::nullopt;
    std::vector<std::string> words;
    for (int i = 0, n = std::stoi(count->substr(1)); i < n; ++i) {
      const auto size = line();
      if (!size) return std::nullopt;
      const std::size_t length = std::stoul(size->substr(1));
      if (in.size() < at + length + 2) return std::nullopt;
      words.push_back(in.substr(at, length));
      at += length + 2;
    }
    in.erase(0, at);
    return words;
  }

  Answer answer_;
  int listener_ = -1;
  std::atomic<int> peer_{-1};
  std::atomic<bool> stopping_{false};
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace corvane::coord
