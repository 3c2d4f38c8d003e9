// When a connection may serve another request, and when a failed request is sent again: the
// rules of the connection pool, free of I/O.
#pragma once

#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>

namespace corvane::net {

// What is known of a connection once an answer has been read off it.
struct AnswerEnd {
  bool body_complete = false;    // the whole body was read, as its framing says
  bool keep_alive = false;       // HTTP/1.1 without "connection: close", or 1.0 with keep-alive
  // Bytes received beyond the answer, wherever they wait: the HTTP buffer, and the TLS stream's
  // records and plaintext (Connection::unread_bytes).
  std::size_t unread_bytes = 0;
};

// Only a connection whose answer ended cleanly, that the server keeps open, and that holds no
// byte of anything else goes back to the pool: leftover bytes would be read as the next answer.
bool reusable(const AnswerEnd& end);

// How an idle connection's peer ends it: end of stream, reset, broken pipe, or TLS cut short.
bool closed_by_peer(const boost::system::error_code& ec);

// What is known of a request that failed.
struct FailedRequest {
  bool reused = false;          // it went out on a connection taken from the pool
  bool answer_started = false;  // at least one byte of the answer had arrived
  bool retried = false;         // it is already the second attempt
  boost::system::error_code error;
  bool request_sent = true;     // some byte of the request reached the socket
  bool repeatable = true;       // acting on it twice does no harm: not a POST, or one the peer deduplicates
};

// A request is sent once more, on a fresh connection, only when the pooled connection it took
// turns out closed before any byte of the answer: most often the server closed it while it was
// idle. Never a second time, never on a fresh connection. A server may also have acted on the
// request and died before it answered, so a request that must not be acted on twice goes again
// only when none of it was sent.
bool retry_on_fresh_connection(const FailedRequest& failed);

// Bounds of an idle pool.
struct PoolLimits {
  std::size_t per_key = 8;  // idle connections to one peer
  std::size_t total = 16;   // idle connections in all
  std::chrono::steady_clock::duration idle_expiry = std::chrono::seconds(90);
};

}  // namespace corvane::net
