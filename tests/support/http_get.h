// A plain HTTP/1.1 GET over a blocking loopback socket, for tests of the operators' endpoints and
// of Prometheus: no pool, no TLS, one request per connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace corvane::test {

struct HttpAnswer {
  unsigned status = 0;
  std::string head;  // status line and headers
  std::string body;

  // The value of the first header `name` (compared without case); "" when absent.
  std::string header(const std::string& name) const;
};

// GET `target` from `address`:`port` with "Connection: close", read to the end; nothing when the
// connection fails or no whole answer comes within `timeout`.
std::optional<HttpAnswer> http_get(const std::string& address, std::uint16_t port, const std::string& target,
                                   std::chrono::milliseconds timeout = std::chrono::seconds(5));

// Sends `request` as it is and reads the answer the same way.
std::optional<HttpAnswer> http_exchange(const std::string& address, std::uint16_t port, const std::string& request,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(5));

// A connected TCP socket to `address`:`port` (IPv4), or -1.
int connect_tcp(const std::string& address, std::uint16_t port);

}  // namespace corvane::test
