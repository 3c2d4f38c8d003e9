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
  bool opaque_path = false;  // "mailto:x", "data:...": the path is one string, not segments

  std::string href() const;              // the URL serializer
  std::string request_target() const;    // path and "?query", the origin-form of a request line
  std::uint16_t port_or_default() const;  // 80 for http, 443 for https
  std::string host_port() const;          // host, and ":port" when not the default (the "host" header)
  bool is_special() const;                // http, https, ws, wss, ftp or file
};

// The default port of a special scheme; none for file and for other schemes.
std::optional<std::uint16_t> default_port(std::string_view scheme);

// The URL Standard's percent-decode: "%" and two hex digits become that byte; anything else stays.
std::string percent_decode(std::string_view s);

// Parses `input` (optionally against `base`) by the URL Standard's basic URL parser; nullopt is
// failure. Input bytes that are not valid UTF-8 are read as U+FFFD.
std::optional<Url> parse_url(std::string_view input, const Url* base = nullptr);

}  // namespace corvane::fetch
