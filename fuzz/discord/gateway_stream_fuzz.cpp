// The gateway's stream decoders on what a peer may send. Byte 0 picks zlib-stream or
// zstd-stream; byte 1 picks the property:
// - even: the rest is messages, each a 2-byte length and its bytes, fed to one decoder. Nothing
//   may crash, no payload may pass the limit, and once a message is refused every later one is
//   too (the stream cannot be read in step again);
// - odd: the rest is payloads separated by NUL bytes, sent through Discord's side of the stream,
//   each cut in two at a point the payload picks (zlib-stream lets a payload span messages). Each
//   must come back whole, at its last piece.
#include "discord/gateway_compression.h"
#include "support/gateway_compressor.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using corvane::discord::GatewayCompression;
using corvane::discord::StreamInflater;

namespace {

constexpr std::size_t limit = 1 << 20;

void check(bool ok) {
  if (!ok) std::abort();
}

void messages(GatewayCompression mode, std::string_view rest) {
  auto reader = StreamInflater::make(mode, limit);
  bool broken = false;
  while (rest.size() >= 2) {
    const std::size_t length = std::min<std::size_t>(rest.size() - 2, static_cast<unsigned char>(rest[0]) << 8 | static_cast<unsigned char>(rest[1]));
    auto got = reader->feed(rest.substr(2, length));
    rest.remove_prefix(2 + length);
    check(!(broken && got));
    if (!got) broken = true;
    if (got && *got) check((*got)->size() <= limit);
  }
}

void round_trip(GatewayCompression mode, std::string_view rest) {
  auto sender = corvane::test::GatewayCompressor::make(mode);
  auto reader = StreamInflater::make(mode, limit);
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\0'), rest.size());
    const std::string_view payload = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (payload.empty()) continue;  // Discord sends no empty payload
    const std::string bytes = sender->next(payload);
    const std::size_t cut = mode == GatewayCompression::zlib_stream ? static_cast<unsigned char>(payload[0]) % bytes.size() : 0;
    if (cut != 0) {
      auto first = reader->feed(std::string_view(bytes).substr(0, cut));
      check(first && !*first);
    }
    auto last = reader->feed(std::string_view(bytes).substr(cut));
    check(last && *last && **last == payload);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const auto mode = data[0] & 1 ? GatewayCompression::zstd_stream : GatewayCompression::zlib_stream;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  if (data[1] & 1)
    round_trip(mode, rest);
  else
    messages(mode, rest);
  return 0;
}
