// A private mount and network namespace for whole-binary tests: loopback only, and an /etc/hosts
// that points the real services' host names at local fakes.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace corvane::test {

// Moves this (still single-threaded) process into new mount and network namespaces, brings the
// loopback interface up and bind-mounts a hosts file with `hosts` (address, name) over /etc/hosts.
// Returns an empty string on success, else why it could not (not root, no unshare, ...).
std::string enter_private_network(const std::vector<std::pair<std::string, std::string>>& hosts);

// A name server on 127.0.0.1:53 that takes every query and answers none, named by the private
// network's resolver configuration (bind-mounted over /etc/resolv.conf) with one try of
// `timeout_seconds`: a lookup of a name missing from the hosts file then waits that long, then
// fails. Made inside the private network; the configuration outlives it.
class SilentNameServer {
 public:
  explicit SilentNameServer(int timeout_seconds);
  ~SilentNameServer();
  SilentNameServer(const SilentNameServer&) = delete;
  SilentNameServer& operator=(const SilentNameServer&) = delete;

  // Why it could not start; empty when it runs.
  const std::string& problem() const { return problem_; }
  // Queries received so far.
  std::size_t queries();

 private:
  int socket_ = -1;
  std::size_t queries_ = 0;
  std::string problem_;
};

// Where the fakes of Discord, the artwork site and its image host listen in the private network.
constexpr const char* discord_address = "127.0.0.1";
constexpr const char* site_address = "127.0.0.2";
constexpr const char* image_address = "127.0.0.3";

// The real host names of those services, pointed at the fakes.
inline std::vector<std::pair<std::string, std::string>> service_hosts() {
  return {{discord_address, "discord.com"},
          {discord_address, "gateway.discord.gg"},
          {site_address, "www.pixiv.net"},
          {image_address, "img.example.net"}};
}

}  // namespace corvane::test
