// A unix datagram socket that stands in as systemd's NOTIFY_SOCKET in tests: it receives what
// sd_notify sends.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace corvane::test {

class NotifySocket {
 public:
  NotifySocket();  // bound to a fresh path under /tmp
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool ok() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

  // The next datagram, or nothing within `bound`.
  std::optional<std::string> next(std::chrono::milliseconds bound);
  // Every datagram that arrives within `window`.
  std::vector<std::string> during(std::chrono::milliseconds window);
  // The datagrams up to the first that holds `text`, that one last; nothing when none came
  // within `bound`.
  std::optional<std::vector<std::string>> until(const std::string& text, std::chrono::milliseconds bound);

 private:
  std::string dir_, path_;
  int fd_ = -1;
};

// Whether any of `messages` holds `text`.
bool any_holds(const std::vector<std::string>& messages, const std::string& text);

}  // namespace corvane::test
