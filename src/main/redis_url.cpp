/*
 * Takes a Redis URL apart from the outside in, narrowing one view of the text as it goes. The
 * scheme comes off first, then the database after the first slash, then the login before the last
 * "@", and what remains is the host and its port. The helpers only say yes or no, or give a value
 * or nothing; parse_redis_url picks the sentence for each failure and returns at the first one.
 * Parts left out keep the defaults of RedisUrl.
 */
#include "main/redis_url.h"

#include "fetch/url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <optional>

namespace corvane {
namespace {

using Parsed = boost::system::result<RedisUrl, std::string>;

Parsed refused(std::string_view why) { return Parsed(boost::system::in_place_error, std::string(why)); }

// "%40" -> "@"; none for a "%" without two hexadecimal digits after it.
std::optional<std::string> unescape(std::string_view text) {
  // The cast matters for bytes above 0x7F: isxdigit is undefined for a negative char.
  auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
  // The length test comes first, so a cut-off escape is refused before the bytes after it are
  // read: "ab%4" has "%" at 2 and size 4, and 2 + 2 >= 4.
  for (auto at = text.find('%'); at != std::string_view::npos; at = text.find('%', at + 1))
    if (at + 2 >= text.size() || !hex(text[at + 1]) || !hex(text[at + 2])) return std::nullopt;
  return fetch::percent_decode(text);
}

// from_chars skips no blanks and takes no "+", and stops at the first foreign character, so the
// end must be the text's end: "6379x" is refused. A number too large for T comes back as an error,
// not wrapped.
template <class T>
std::optional<T> whole_number(std::string_view text, T least, T most) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value < least || value > most)
    return std::nullopt;
  return value;
}

// Digits and dots let an IPv4 address through as well. "%" is not allowed, so escapes in a host
// name are refused, not decoded.
bool host_name(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '.' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

// What lies between the brackets: an IPv6 address, with a zone after "%25" (RFC 6874; a bare "%"
// as RFC 6874's lenient readers take it), decoded: "fe80::1%25eth0" -> "fe80::1%eth0". Every byte
// is checked, not only those before a NUL, which the address reader would stop at.
std::optional<std::string> ipv6_host(std::string_view text) {
  const std::size_t percent = text.find('%');
  const std::string_view address = text.substr(0, percent);
  std::string host(address);
  if (percent != std::string_view::npos) {
    std::string_view zone = text.substr(percent + 1);
    std::optional<std::string> decoded;
    // "%25" is tried first, so "%251" means zone "1", not "251". A bare "%" is taken only when no
    // other "%" follows.
    if (zone.starts_with("25"))
      decoded = unescape(zone.substr(2));
    else if (zone.find('%') == std::string_view::npos)
      decoded = std::string(zone);
    if (!decoded || decoded->empty()) return std::nullopt;
    // Checked after decoding, so an escape cannot bring in another character: "%25eth%2F0" becomes
    // "eth/0" and is refused.
    const bool unreserved = std::all_of(decoded->begin(), decoded->end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
             c == '_' || c == '~';
    });
    if (!unreserved) return std::nullopt;
    host += '%';
    host += *decoded;
  }
  // Only inet_pton's verdict counts; the host keeps the address as it was written. The copy gives
  // it the terminating NUL that a view lacks.
  in6_addr parsed{};
  if (address.find('\0') != std::string_view::npos || ::inet_pton(AF_INET6, std::string(address).c_str(), &parsed) != 1)
    return std::nullopt;
  return host;
}

}  // namespace

Parsed parse_redis_url(std::string_view text) {
  constexpr std::string_view scheme = "redis://";
  bool scheme_ok = text.size() >= scheme.size();
  for (std::size_t i = 0; scheme_ok && i < scheme.size(); ++i)
    scheme_ok = std::tolower(static_cast<unsigned char>(text[i])) == scheme[i];
  if (!scheme_ok) return refused("it does not begin with redis://");
  text.remove_prefix(scheme.size());
  // Looked for in the whole rest, login included: a password holding "?" or "#" must write it as
  // "%3F" or "%23".
  if (text.find_first_of("?#") != std::string_view::npos) return refused("a query or fragment is not expected");

  RedisUrl url;
  // The first slash ends the authority, so a slash in a password must be "%2F"; a raw one would
  // send the rest to the database check.
  const std::size_t slash = text.find('/');
  std::string_view authority = text.substr(0, slash);
  if (slash != std::string_view::npos) {
    const std::string_view database = text.substr(slash + 1);
    if (!database.empty()) {
      auto number = whole_number<unsigned>(database, 0, INT_MAX);
      if (!number) return refused("the database is not a whole number");
      url.database = *number;
    }
  }
  // The last "@" is the divider, since a host cannot hold one: "u:p@ss@host" gives the password
  // "p@ss".
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    // Split at the first colon and only then decode, so that "%3A" in a user name does not move
    // the cut. Later colons belong to the password; without a colon the whole is the user name.
    const std::size_t colon = userinfo.find(':');
    auto user = unescape(userinfo.substr(0, colon));
    auto password = colon == std::string_view::npos ? std::optional<std::string>("") : unescape(userinfo.substr(colon + 1));
    if (!user || !password) return refused("a % in the user name or password is not followed by two hexadecimal digits");
    url.user = std::move(*user);
    url.password = std::move(*password);
  }

  std::string host(authority);
  // None means no colon was there and the default port stays; "host:" gives an empty port, which
  // is refused below.
  std::optional<std::string_view> port;
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return refused("the IPv6 address has no closing bracket");
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && after[0] != ':') return refused("the host is not a name or an address");
    if (!after.empty()) port = after.substr(1);
    auto address = ipv6_host(authority.substr(1, close - 1));
    if (!address) return refused("the host is not a name or an address");
    host = std::move(*address);
  } else {
    // An IPv6 address without brackets ends here: "fe80::1" splits into host "fe80" and port ":1",
    // and the port is refused.
    if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
    }
    if (host.empty()) return refused("there is no host");
    if (!host_name(host)) return refused("the host is not a name or an address");
  }
  if (port) {
    auto number = whole_number<unsigned>(*port, 1, 65535);
    if (!number) return refused("the port is not a whole number from 1 to 65535");
    url.port = static_cast<std::uint16_t>(*number);
  }
  url.host = std::move(host);
  return url;
}

}  // namespace corvane
