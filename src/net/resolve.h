// Host-name lookup within a deadline. getaddrinfo blocks and cannot be cancelled, so it runs on
// the blocking pool, and the caller waits for its answer only until the deadline of the step it
// is part of: a slow resolver then costs one step its time bound, never a connection slot for ever.
// A late answer is dropped.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_category.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace corvane::net {

// getaddrinfo's own failures (EAI_...), named as gai_strerror names them.
const boost::system::error_category& lookup_category();

// The TCP endpoints of `host` (bare: no brackets) and `port`, in getaddrinfo's order; an address
// literal is taken as it is. Errors: `beast::error::timeout` once `deadline` has passed,
// `operation_aborted` when the caller is cancelled, else the lookup's failure (lookup_category,
// or the system's errno).
boost::asio::awaitable<boost::system::result<std::vector<boost::asio::ip::tcp::endpoint>>> resolve(
    std::string host, std::uint16_t port, std::chrono::steady_clock::time_point deadline);

}  // namespace corvane::net
