// Hosts as the wire writes them: the authority of a Host header or a WebSocket handshake, and the
// bare name that DNS, SNI and certificate checks take. IPv6 literals are the difference: the
// authority brackets them ("[::1]:8443"), the bare form does not.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::net {

// `host` with brackets around an IPv6 literal (any host holding ':' that has none yet).
inline std::string bracketed_host(std::string_view host) {
  if (host.find(':') == std::string_view::npos || host.starts_with('[')) return std::string(host);
  std::string out;
  out.reserve(host.size() + 2);
  out.append(1, '[').append(host).append(1, ']');
  return out;
}

// "host", or "host:port" when `port` is not the scheme's `default_port`.
inline std::string authority(std::string_view host, std::uint16_t port, std::uint16_t default_port) {
  std::string out = bracketed_host(host);
  if (port != default_port) out.append(1, ':').append(std::to_string(port));
  return out;
}

// The host without the brackets of an IPv6 literal.
inline std::string_view bare_host(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace corvane::net
