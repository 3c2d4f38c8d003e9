// Where the shared Redis of a bot's processes is, and with which credentials: the value of
// CORVANE_REDIS_URL, redis://[USER:PASSWORD@]HOST[:PORT][/DB].
#pragma once

#include <boost/system/result.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// Reads a redis:// URL; the user and password may be percent-encoded. The error says what is
// wrong without repeating the text, which may hold a password.
boost::system::result<RedisAddress, std::string> parse_redis_url(std::string_view url);

}  // namespace corvane::coord
