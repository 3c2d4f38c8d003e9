// Hosts as the wire writes them.
#include <gtest/gtest.h>

#include "net/authority.h"

namespace corvane::net {
namespace {

// The last argument of authority() is the default port, 443 in every case, so port 80 is written
// out.
TEST(AuthorityTest, BracketsIpv6LiteralsAndNamesOnlyAPortOtherThanTheDefault) {
  struct Case {
    std::string_view host;
    std::uint16_t port;
    std::string authority;
  };
  const Case cases[] = {
      {"discord.com", 443, "discord.com"},
      {"discord.com", 8443, "discord.com:8443"},
      {"127.0.0.1", 443, "127.0.0.1"},
      {"::1", 443, "[::1]"},
      {"::1", 8443, "[::1]:8443"},
      {"[::1]", 8443, "[::1]:8443"},  // already bracketed: not twice
      {"fe80::1%eth0", 80, "[fe80::1%eth0]:80"},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(authority(k.host, k.port, 443), k.authority) << k.host << " " << k.port;
    // Bracketing and then stripping must give the plain host again, whether or not it came with
    // brackets.
    EXPECT_EQ(bare_host(bracketed_host(k.host)), bare_host(k.host)) << k.host;
  }
  EXPECT_EQ(bare_host("[::1]"), "::1");
  EXPECT_EQ(bare_host("example.com"), "example.com");
  EXPECT_EQ(bare_host("[]"), "");
  // Only a complete pair is stripped: "[]" leaves nothing, but a lone bracket stays.
  EXPECT_EQ(bare_host("["), "[");
}

}  // namespace
}  // namespace corvane::net
