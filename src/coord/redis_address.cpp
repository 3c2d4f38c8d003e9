#include "coord/redis_address.h"

#include <charconv>
#include <limits>

namespace corvane::coord {
namespace {

using Parsed = boost::system::result<RedisAddress, std::string>;

Parsed refused(std::string why) { return Parsed(boost::system::in_place_error, std::move(why)); }

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decoded(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hex_value(text[i + 1]), low = hex_value(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

template <class Number>
std::optional<Number> decimal(std::string_view text, Number least, Number most) {
  Number value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value < least || value > most)
    return std::nullopt;
  return value;
}

}  // namespace

std::string RedisAddress::where() const {
  const bool ipv6 = host.find(':') != std::string::npos;
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

Parsed parse_redis_url(std::string_view url) {
  if (starts_with_nocase(url, "rediss://")) return refused("TLS connections (rediss://) are not supported");
  if (!starts_with_nocase(url, "redis://")) return refused("expected redis://[USER:PASSWORD@]HOST[:PORT][/DB]");
  std::string_view rest = url.substr(8);
  if (rest.find_first_of("?#") != std::string_view::npos) return refused("a query or fragment is not supported");

  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);

  RedisAddress address;
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    const std::size_t colon = userinfo.find(':');
    if (colon == std::string_view::npos) return refused("a user needs a password: USER:PASSWORD@");
    auto user = percent_decoded(userinfo.substr(0, colon));
    auto password = percent_decoded(userinfo.substr(colon + 1));
    if (!user || !password) return refused("a malformed percent escape in the user or password");
    if (password->empty()) return refused("an empty password");
    if (!user->empty()) address.user = std::move(*user);
    address.password = std::move(*password);
  }

  std::string_view port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return refused("an IPv6 address without its closing bracket");
    address.host = std::string(authority.substr(1, close - 1));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return refused("text after the IPv6 address");
    if (!after.empty()) port = after.substr(1);
    if (address.host.empty()) return refused("an empty IPv6 address");
  } else {
    const std::size_t colon = authority.find(':');
    address.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    if (address.host.empty()) return refused("no host");
  }
  if (!port.empty() || authority.ends_with(':')) {
    const auto number = decimal<std::uint16_t>(port, 1, std::numeric_limits<std::uint16_t>::max());
    if (!number) return refused("the port is not a number from 1 to 65535");
    address.port = *number;
  }
  if (!path.empty()) {
    const auto number = decimal<unsigned>(path, 0, std::numeric_limits<int>::max());
    if (!number) return refused("the database after the host is not a whole number");
    address.db = *number;
  }
  return address;
}

}  // namespace corvane::coord
