/*
 * Decides from facts the caller gathered whether a connection is kept after an answer, and whether
 * a failed request goes out again, which depends on its error being a peer's close.
 */
#include "net/reuse.h"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/beast/http/error.hpp>

namespace corvane::net {

bool reusable(const AnswerEnd& end) { return end.body_complete && end.keep_alive && end.unread_bytes == 0; }

bool closed_by_peer(const boost::system::error_code& ec) {
  namespace asio = boost::asio;
  // A TLS peer that drops the socket without close_notify gives stream_truncated, not eof.
  return ec == boost::beast::http::error::end_of_stream || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
         ec == asio::ssl::error::stream_truncated;
}

bool retry_on_fresh_connection(const FailedRequest& failed) {
  // A timeout is no close by the peer, so even a repeatable request is not resent after one.
  return failed.reused && !failed.retried && !failed.answer_started && closed_by_peer(failed.error) &&
         (failed.repeatable || !failed.request_sent);
}

}  // namespace corvane::net
