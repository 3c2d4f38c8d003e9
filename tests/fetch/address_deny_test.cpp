#include "fetch/address_deny.h"

#include <gtest/gtest.h>

namespace corvane::fetch {
namespace {

namespace ip = boost::asio::ip;

TEST(AddressDenyListTest, LinkLocalAlwaysAndTheOperatorsNetworksBeside) {
  const auto list = AddressDenyList::parse(" 10.0.0.0/8,fd12:3456::/32 \t192.0.2.7, 2001:db8::1");
  ASSERT_TRUE(list) << list.error();
  struct Case {
    const char* address;
    bool by_default;
    bool with_list;
  };
  const Case cases[] = {
      {"169.254.169.254", true, true},   {"169.254.0.0", true, true},        {"169.255.0.1", false, false},
      {"::ffff:169.254.169.254", true, true},  // IPv4 mapped into IPv6
      {"fe80::1", true, true},           {"febf:ffff::1", true, true},       {"fec0::1", false, false},
      {"fd00:ec2::254", true, true},     {"fd00:ec2::253", false, false},
      {"127.0.0.1", false, false},       {"::1", false, false},              {"192.168.1.1", false, false},
      {"10.255.255.255", false, true},   {"11.0.0.0", false, false},         {"::ffff:10.1.2.3", false, true},
      {"fd12:3456:ffff::", false, true}, {"fd12:3457::", false, false},
      {"192.0.2.7", false, true},        {"192.0.2.8", false, false},
      {"2001:db8::1", false, true},      {"2001:db8::2", false, false},
  };
  const AddressDenyList by_default;
  for (const Case& c : cases) {
    const auto address = ip::make_address(c.address);
    EXPECT_EQ(by_default.denies(address), c.by_default) << c.address;
    EXPECT_EQ(list->denies(address), c.with_list) << c.address;
  }
}

TEST(AddressDenyListTest, ANetworkOfOneFamilyHoldsNoAddressOfTheOther) {
  const auto everything_v6 = AddressDenyList::parse("::/0");
  ASSERT_TRUE(everything_v6);
  EXPECT_TRUE(everything_v6->denies(ip::make_address("2001:db8::1")));
  EXPECT_FALSE(everything_v6->denies(ip::make_address("192.0.2.1")));
  EXPECT_FALSE(everything_v6->denies(ip::make_address("::ffff:192.0.2.1")));
  const auto everything_v4 = AddressDenyList::parse("0.0.0.0/0");
  ASSERT_TRUE(everything_v4);
  EXPECT_TRUE(everything_v4->denies(ip::make_address("::ffff:192.0.2.1")));
  EXPECT_FALSE(everything_v4->denies(ip::make_address("2001:db8::1")));
}

TEST(AddressDenyListTest, RefusesWhatIsNoNetworkNamingTheEntry) {
  EXPECT_TRUE(AddressDenyList::parse(""));
  EXPECT_TRUE(AddressDenyList::parse(" , "));
  const std::pair<const char*, const char*> cases[] = {
      {"10.0.0.0/8,example.com", "\"example.com\" is not an IP address, nor a network in CIDR notation"},
      {"10.0.0.0/33", "\"10.0.0.0/33\" is not a network: its prefix is not a length from 0 to 32"},
      {"fd00::/129", "\"fd00::/129\" is not a network: its prefix is not a length from 0 to 128"},
      {"10.0.0.0/", "\"10.0.0.0/\" is not a network: its prefix is not a length from 0 to 32"},
      {"10.0.0.0/08", "\"10.0.0.0/08\" is not a network: its prefix is not a length from 0 to 32"},
      {"10.0.0.0/+8", "\"10.0.0.0/+8\" is not a network: its prefix is not a length from 0 to 32"},
      {"10.0.0.1/8", "\"10.0.0.1/8\" is not a network address: bits are set past its prefix"},
      {"fe80::1%eth0", "\"fe80::1%eth0\" is not an IP address, nor a network in CIDR notation"},
      {"10.0.0", "\"10.0.0\" is not an IP address, nor a network in CIDR notation"},
      {"010.0.0.0/8", "\"010.0.0.0/8\" is not an IP address, nor a network in CIDR notation"},
  };
  for (const auto& [text, error] : cases) {
    const auto list = AddressDenyList::parse(text);
    ASSERT_FALSE(list) << text;
    EXPECT_EQ(list.error(), error);
  }
}

}  // namespace
}  // namespace corvane::fetch
