/*
 * Checks the text that where() gives for a Redis address: an IPv6 host stands in brackets, and the
 * database, user and password are left out.
 */
#include "coord/redis_address.h"

#include <gtest/gtest.h>

namespace corvane::coord {
namespace {

RedisAddress address(std::string host, std::uint16_t port = 6379, unsigned db = 0,
                     std::optional<std::string> user = {}, std::optional<std::string> password = {}) {
  return RedisAddress{std::move(host), port, db, std::move(user), std::move(password)};
}

TEST(RedisAddress, WhereNamesHostAndPortOnly) {
  EXPECT_EQ(address("h", 6380, 3, "bot", "secret").where(), "h:6380");
  EXPECT_EQ(address("::1", 7000).where(), "[::1]:7000");
}

}  // namespace
}  // namespace corvane::coord
