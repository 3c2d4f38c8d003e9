#include "discord/gateway_compression.h"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>

namespace corvane::discord {
namespace {

using boost::system::result;

// A zstd block's header: 3 bytes, by the format (RFC 8878, 3.1.1.2).
constexpr std::size_t block_header_size = 3;

boost::system::error_code broken_stream() { return boost::system::errc::make_error_code(boost::system::errc::bad_message); }

// The room to offer the decoder next: double what it filled, at least a few times the input,
// never past the limit. Yields false when the limit is reached already.
bool grow(std::string& out, std::size_t input, std::size_t limit) {
  if (out.size() >= limit) return false;
  out.resize(std::min(limit, std::max({out.size() * 2, input * 4, std::size_t{4096}})));
  return true;
}

class ZlibStream final : public StreamInflater {
 public:
  explicit ZlibStream(std::size_t limit) : limit_(limit) { usable_ = inflateInit(&z_) == Z_OK; }
  ~ZlibStream() override {
    if (usable_) inflateEnd(&z_);
  }

  result<std::optional<std::string>> feed(std::string_view message) override {
    if (!usable_) return broken_stream();
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(message.data()));
    z_.avail_in = static_cast<uInt>(message.size());
    std::size_t produced = pending_.size();
    while (true) {
      if (produced == pending_.size() && !grow(pending_, message.size(), limit_)) return fail();
      z_.next_out = reinterpret_cast<Bytef*>(pending_.data() + produced);
      z_.avail_out = static_cast<uInt>(pending_.size() - produced);
      const int status = inflate(&z_, Z_SYNC_FLUSH);
      produced = pending_.size() - z_.avail_out;
      // Z_BUF_ERROR only says that no progress was possible: out of input (the message is read)
      // or out of room (grow and go on). The stream never ends while the connection lasts, so
      // its end is as broken as an error.
      if (status != Z_OK && status != Z_BUF_ERROR) return fail();
      if (status == Z_BUF_ERROR && z_.avail_in != 0 && z_.avail_out != 0) return fail();
      if (z_.avail_in == 0 && z_.avail_out != 0) break;
    }
    pending_.resize(produced);
    if (!ends_payload(message)) return std::optional<std::string>{};
    tail_.clear();
    std::string payload = std::move(pending_);
    pending_.clear();
    return std::optional<std::string>{std::move(payload)};
  }

 private:
  // Discord flushes the stream at every payload's end, and only there; the mark is looked for in
  // the stream's last bytes, which a message cut at any byte keeps whole.
  bool ends_payload(std::string_view message) {
    tail_.append(message.substr(message.size() - std::min<std::size_t>(message.size(), 4)));
    if (tail_.size() > 4) tail_.erase(0, tail_.size() - 4);
    return tail_ == std::string_view("\x00\x00\xff\xff", 4);
  }

  boost::system::error_code fail() {
    inflateEnd(&z_);
    usable_ = false;
    pending_ = {};
    return broken_stream();
  }

  z_stream z_{};
  bool usable_ = false;
  std::string pending_;  // the payload's text so far
  std::string tail_;     // the stream's last bytes, up to 4
  std::size_t limit_;
};

class ZstdStream final : public StreamInflater {
 public:
  explicit ZstdStream(std::size_t limit) : context_(ZSTD_createDCtx()), limit_(limit) {}
  ~ZstdStream() override { ZSTD_freeDCtx(context_); }

  result<std::optional<std::string>> feed(std::string_view message) override {
    if (!context_) return broken_stream();
    ZSTD_inBuffer in{message.data(), message.size(), 0};
    std::string out;
    std::size_t produced = 0;
    std::size_t wants = 0;
    while (true) {
      if (produced == out.size() && !grow(out, message.size(), limit_)) return fail();
      ZSTD_outBuffer room{out.data(), out.size(), produced};
      wants = ZSTD_decompressStream(context_, &room, &in);
      produced = room.pos;
      if (ZSTD_isError(wants)) return fail();
      // With the input read and room left over, the decoder holds nothing back.
      if (in.pos == in.size && room.pos < room.size) break;
    }
    // What the decoder wants next tells where the message ended: a flush ends it at a block's
    // end, where only the next block's header is wanted (or nothing, at a frame's end). Anything
    // else is a message cut short, and what follows it could not be read in step.
    if (wants != 0 && wants != block_header_size) return fail();
    if (produced == 0) return std::optional<std::string>{};
    out.resize(produced);
    return std::optional<std::string>{std::move(out)};
  }

 private:
  boost::system::error_code fail() {
    ZSTD_freeDCtx(context_);
    context_ = nullptr;
    return broken_stream();
  }

  ZSTD_DCtx* context_;
  std::size_t limit_;
};

}  // namespace

std::optional<GatewayCompression> parse_gateway_compression(std::string_view text) {
  if (text == "payload") return GatewayCompression::payload;
  if (text == "zlib-stream") return GatewayCompression::zlib_stream;
  if (text == "zstd-stream") return GatewayCompression::zstd_stream;
  return std::nullopt;
}

std::string_view compress_query_value(GatewayCompression compression) {
  switch (compression) {
    case GatewayCompression::zlib_stream: return "zlib-stream";
    case GatewayCompression::zstd_stream: return "zstd-stream";
    case GatewayCompression::payload: break;
  }
  return {};
}

std::unique_ptr<StreamInflater> StreamInflater::make(GatewayCompression compression, std::size_t limit) {
  switch (compression) {
    case GatewayCompression::zlib_stream: return std::make_unique<ZlibStream>(limit);
    case GatewayCompression::zstd_stream: return std::make_unique<ZstdStream>(limit);
    case GatewayCompression::payload: break;
  }
  return nullptr;
}

}  // namespace corvane::discord
