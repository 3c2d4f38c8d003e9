/*
 * Writes an address as HOST:PORT, bracketing IPv6: "::1" becomes "[::1]:6379".
 */
#include "coord/redis_address.h"

namespace corvane::coord {

std::string RedisAddress::where() const {
  const bool ipv6 = host.find(':') != std::string::npos;
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace corvane::coord
