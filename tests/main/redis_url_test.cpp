// CORVANE_REDIS_URL's IPv6 hosts: the zone as RFC 6874 writes it, and no control byte anywhere.
// (The other parts are read with the settings, in settings_test.cpp.)
#include "main/redis_url.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane {
namespace {

using namespace std::string_literals;

TEST(RedisUrl, AnIPv6ZoneIsDecoded) {
  const struct {
    std::string url;
    std::string host;
  } cases[] = {
      {"redis://[fe80::1%25eth0]:6380", "fe80::1%eth0"},
      {"redis://[fe80::1%25en%30]", "fe80::1%en0"},
      {"redis://[fe80::1%eth0]", "fe80::1%eth0"},  // a bare "%", as lenient readers take it
      {"redis://[::ffff:127.0.0.1]", "::ffff:127.0.0.1"},
  };
  for (const auto& c : cases) {
    auto url = parse_redis_url(c.url);
    ASSERT_TRUE(url) << c.url << ": " << url.error();
    EXPECT_EQ(url->host, c.host) << c.url;
  }
}

TEST(RedisUrl, AnIPv6HostWithAControlByteOrABrokenZoneIsRefused) {
  for (const std::string url : {
           "redis://[::1\0x]"s,  // the address reader stops at the NUL and would take "::1"
           "redis://[::1%\r\nX]"s,
           "redis://[::1%25\x01]"s,
           "redis://[::1%25%0a]"s,
           "redis://[\n::1]"s,
           "redis://[::1%25]"s,
           "redis://[::1%]"s,
           "redis://[::1%25e%]"s,
           "redis://[::1%e%30]"s,
           "redis://[::1%25%25]"s,
           "redis://[%25eth0]"s,
       }) {
    auto parsed = parse_redis_url(url);
    ASSERT_FALSE(parsed) << url;
    EXPECT_EQ(parsed.error(), "the host is not a name or an address");
  }
}

}  // namespace
}  // namespace corvane
