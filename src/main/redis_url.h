// Where the processes of one bot meet in Redis: the value of CORVANE_REDIS_URL, read and checked,
// not connected to.
#pragma once

#include <boost/system/result.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane {

struct RedisUrl {
  std::string user;      // empty: Redis's default user
  std::string password;  // empty: none
  std::string host;      // a name or an IP address (an IPv6 address without its brackets, "%" and its zone decoded)
  std::uint16_t port = 6379;
  unsigned database = 0;
  friend bool operator==(const RedisUrl&, const RedisUrl&) = default;
};

// "redis://[user:password@]host[:port][/db]", with %-escapes in the user name and the password, and
// an IPv6 host in brackets with its zone after "%25" ("[fe80::1%25eth0]"). An
// error says which part is wrong without repeating the value, which may hold a password.
boost::system::result<RedisUrl, std::string> parse_redis_url(std::string_view text);

}  // namespace corvane
