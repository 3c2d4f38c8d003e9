// URLs as the WHATWG URL Standard parses them, for the special schemes the client speaks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::fetch {

struct Url {
  std::string scheme;    // lower case, without ":"
  std::string username;  // percent-encoded, as serialized
  std::string password;
  std::optional<std::string> host;  // serialized: domain, dotted IPv4, or "[v6]"; none for e.g. mailto:
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  std::string path;                   // serialized path ("/" at least for special schemes)
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  std::string href() const;              // the URL serializer
  std::string request_target() const;    // path and "?query", the origin-form of a request line
  std::uint16_t port_or_default() const;  // 80 for http, 443 for https
  std::string host_port() const;          // host, and ":port" when not the default (the "host" header)
};

// Parses `input` (optionally against `base`) by the URL Standard's basic URL parser; nullopt is
// failure.
std::optional<Url> parse_url(std::string_view input, const Url* base = nullptr);

}  // namespace corvane::fetch
