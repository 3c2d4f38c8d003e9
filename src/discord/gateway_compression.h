// How the gateway's messages reach the bot compressed: per payload, or as one stream per connection.
#pragma once

#include <boost/system/result.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::discord {

enum class GatewayCompression {
  // Identify asks for it: Discord sends some large payloads (READY, GUILD_CREATE) as binary
  // messages, each a complete zlib stream, and the rest as text.
  payload,
  // The connect URL asks for it: every message is binary and continues one zlib stream for the
  // connection's life; a payload ends with a sync flush (00 00 FF FF), possibly messages later.
  zlib_stream,
  // Likewise one zstd stream, each message flushed at a payload's end.
  zstd_stream,
};

// "payload", "zlib-stream" or "zstd-stream"; nothing for any other text.
std::optional<GatewayCompression> parse_gateway_compression(std::string_view text);
// The connect URL's `compress` value; empty for payload compression, which the URL does not name.
std::string_view compress_query_value(GatewayCompression compression);

// One connection's decoder of transport compression. Its state lasts as long as the connection:
// a new connection starts a new stream.
class StreamInflater {
 public:
  // None for payload compression, which has no stream.
  static std::unique_ptr<StreamInflater> make(GatewayCompression compression, std::size_t limit = 256u << 20);
  virtual ~StreamInflater() = default;

  // Takes one binary message. Yields the payload it completes, or nothing while the payload goes
  // on in a later message (zlib-stream only). A broken stream, or a payload beyond the limit, is an
  // error, after which the connection can only be dropped: the stream cannot be resynchronised.
  virtual boost::system::result<std::optional<std::string>> feed(std::string_view message) = 0;
};

}  // namespace corvane::discord
