// libFuzzer target: CORVANE_REDIS_URL's reader. Any text reads or fails with one of its fixed
// reasons (never with a part of the text, which may hold a password); what reads has a host free
// of control bytes, a name or an IPv6 address, and written back as a URL reads back to itself.
#include "main/redis_url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

constexpr std::array<std::string_view, 9> reasons{
    "it does not begin with redis://",
    "a query or fragment is not expected",
    "the database is not a whole number",
    "a % in the user name or password is not followed by two hexadecimal digits",
    "the IPv6 address has no closing bracket",
    "the host is not a name or an address",
    "there is no host",
    "the port is not a whole number from 1 to 65535",
    "",
};

void check(bool holds) {
  if (!holds) std::abort();
}

// Every byte but the unreserved ones %-escaped.
std::string escaped(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      constexpr char hex[] = "0123456789ABCDEF";
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string written(const corvane::RedisUrl& url) {
  std::string out = "redis://";
  if (!url.user.empty() || !url.password.empty()) out += escaped(url.user) + ":" + escaped(url.password) + "@";
  if (const auto percent = url.host.find('%'); url.host.find(':') != std::string::npos)
    out += "[" + url.host.substr(0, percent) +
           (percent == std::string::npos ? "" : "%25" + escaped(url.host.substr(percent + 1))) + "]";
  else
    out += url.host;
  return out + ":" + std::to_string(url.port) + "/" + std::to_string(url.database);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto url = corvane::parse_redis_url(input);
  if (!url) {
    check(std::find(reasons.begin(), reasons.end() - 1, url.error()) != reasons.end() - 1);
    return 0;
  }
  const std::string& host = url->host;
  check(!host.empty());
  check(std::none_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }));
  if (host.find(':') != std::string::npos) {
    in6_addr address{};
    check(::inet_pton(AF_INET6, host.substr(0, host.find('%')).c_str(), &address) == 1);
  } else {
    check(host.find('%') == std::string::npos);
  }
  check(url->port != 0);
  const auto again = corvane::parse_redis_url(written(*url));
  check(again && *again == *url);
  return 0;
}
