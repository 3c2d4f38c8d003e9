// Where the shared Redis of a bot's processes is, and with which credentials: what
// CORVANE_REDIS_URL says (read by main/redis_url.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace corvane::coord {

struct RedisAddress {
  std::string host;  // a name, an IPv4 address, or an IPv6 address without its brackets
  std::uint16_t port = 6379;
  unsigned db = 0;
  // Sent with AUTH once connected: the user only with a password (Redis 6 ACLs), the password
  // alone for the default user.
  std::optional<std::string> user;
  std::optional<std::string> password;

  // HOST:PORT, for messages: never the credentials.
  std::string where() const;

  bool operator==(const RedisAddress&) const = default;
};

}  // namespace corvane::coord
