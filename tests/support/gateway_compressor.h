// Discord's side of the gateway's transport compression: one stream for a connection's life,
// flushed at the end of every payload, as the fake gateway and the benchmarks send it.
#pragma once

#include "discord/gateway_compression.h"

#include <memory>
#include <string>
#include <string_view>

namespace corvane::test {

class GatewayCompressor {
 public:
  // None for payload compression, which compresses payloads one by one (see deflate_payload).
  static std::unique_ptr<GatewayCompressor> make(discord::GatewayCompression compression);
  virtual ~GatewayCompressor() = default;
  // The stream's bytes for one more payload, ending at its boundary.
  virtual std::string next(std::string_view payload) = 0;
};

// One payload as a complete zlib stream, as payload compression sends it.
std::string deflate_payload(std::string_view payload);

}  // namespace corvane::test
