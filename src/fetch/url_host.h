// Host parsing and serialization of the URL parser: domains (through UTS #46), IPv4, IPv6 and
// opaque hosts.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::fetch {

// Parses a host as it stands between "//" (or "@") and the port, path, query or fragment, and
// returns its serialization. `special` is false for opaque hosts of non-special schemes.
std::optional<std::string> parse_host(std::string_view input, bool special);

// Domain to ASCII with CheckHyphens off, CheckBidi and CheckJoiners on, nontransitional
// processing, and neither STD3 rules nor DNS length checks. nullopt is failure.
std::optional<std::string> domain_to_ascii(std::string_view domain);

std::optional<std::uint32_t> parse_ipv4(std::string_view input);
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input);
std::string serialize_ipv4(std::uint32_t address);
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address);  // without brackets

}  // namespace corvane::fetch
