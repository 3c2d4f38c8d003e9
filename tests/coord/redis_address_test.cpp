#include "coord/redis_address.h"

#include <gtest/gtest.h>

namespace corvane::coord {
namespace {

RedisAddress address(std::string host, std::uint16_t port = 6379, unsigned db = 0,
                     std::optional<std::string> user = {}, std::optional<std::string> password = {}) {
  return RedisAddress{std::move(host), port, db, std::move(user), std::move(password)};
}

TEST(RedisUrl, ReadsEachPart) {
  const struct {
    const char* url;
    RedisAddress expected;
  } cases[] = {
      {"redis://localhost", address("localhost")},
      {"redis://localhost/", address("localhost")},
      {"REDIS://10.0.0.7:6380", address("10.0.0.7", 6380)},
      {"redis://redis.corvane.svc:6379/2", address("redis.corvane.svc", 6379, 2)},
      {"redis://[::1]:7000/15", address("::1", 7000, 15)},
      {"redis://[fe80::1]", address("fe80::1")},
      {"redis://:s3cret@h", address("h", 6379, 0, {}, "s3cret")},
      {"redis://bot:pa%3Ass%40w%2Fd@h:1/1", address("h", 1, 1, "bot", "pa:ss@w/d")},
      // The last "@" ends the credentials, so a password may hold one unescaped.
      {"redis://bot:a@b@h", address("h", 6379, 0, "bot", "a@b")},
  };
  for (const auto& c : cases) {
    auto parsed = parse_redis_url(c.url);
    ASSERT_TRUE(parsed) << c.url << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.expected) << c.url;
  }
}

TEST(RedisUrl, RefusesWhatItCannotUseWithoutRepeatingThePassword) {
  const struct {
    const char* url;
    const char* why;
  } cases[] = {
      {"", "expected redis://[USER:PASSWORD@]HOST[:PORT][/DB]"},
      {"http://h", "expected redis://[USER:PASSWORD@]HOST[:PORT][/DB]"},
      {"rediss://h", "TLS connections (rediss://) are not supported"},
      {"redis://", "no host"},
      {"redis://:6379", "no host"},
      {"redis://[::1", "an IPv6 address without its closing bracket"},
      {"redis://[::1]x", "text after the IPv6 address"},
      {"redis://h:", "the port is not a number from 1 to 65535"},
      {"redis://h:0", "the port is not a number from 1 to 65535"},
      {"redis://h:65536", "the port is not a number from 1 to 65535"},
      {"redis://h:+1", "the port is not a number from 1 to 65535"},
      {"redis://h/x", "the database after the host is not a whole number"},
      {"redis://h/-1", "the database after the host is not a whole number"},
      {"redis://h/1/2", "the database after the host is not a whole number"},
      {"redis://h?db=1", "a query or fragment is not supported"},
      {"redis://userwithoutpassword@h", "a user needs a password: USER:PASSWORD@"},
      {"redis://bot:@h", "an empty password"},
      {"redis://bot:sec%zzret@h", "a malformed percent escape in the user or password"},
      {"redis://bot:secret%4@h", "a malformed percent escape in the user or password"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_redis_url(c.url);
    ASSERT_FALSE(parsed) << c.url;
    EXPECT_EQ(parsed.error(), c.why) << c.url;
  }
}

TEST(RedisUrl, WhereNamesHostAndPortOnly) {
  EXPECT_EQ(address("h", 6380, 3, "bot", "secret").where(), "h:6380");
  EXPECT_EQ(address("::1", 7000).where(), "[::1]:7000");
}

}  // namespace
}  // namespace corvane::coord
