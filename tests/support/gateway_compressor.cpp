/*
 * Turns payloads into compressed bytes either as a lasting stream or one at a time. A stream
 * object keeps a zlib or zstd context across calls to next, so later output may refer back to
 * earlier payloads and a reader must take the pieces in order. deflate_payload shares nothing
 * between calls.
 */
#include "support/gateway_compressor.h"

#include <zlib.h>
#include <zstd.h>

#include <stdexcept>

namespace corvane::test {
namespace {

class ZlibCompressor final : public GatewayCompressor {
 public:
  ZlibCompressor() {
    if (deflateInit(&z_, Z_DEFAULT_COMPRESSION) != Z_OK) throw std::runtime_error("deflateInit failed");
  }
  ~ZlibCompressor() override { deflateEnd(&z_); }

  std::string next(std::string_view payload) override {
    // deflateBound is meant for a single finishing call, so the extra 16 bytes leave space for the
    // flush mark.
    std::string out(deflateBound(&z_, static_cast<uLong>(payload.size())) + 16, '\0');
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(payload.data()));
    z_.avail_in = static_cast<uInt>(payload.size());
    z_.next_out = reinterpret_cast<Bytef*>(out.data());
    z_.avail_out = static_cast<uInt>(out.size());
    // A sync flush ends the payload's bytes with 00 00 FF FF, the mark a reader looks for.
    if (deflate(&z_, Z_SYNC_FLUSH) != Z_OK || z_.avail_in != 0) throw std::runtime_error("deflate failed");
    out.resize(out.size() - z_.avail_out);
    return out;
  }

 private:
  z_stream z_{};
};

class ZstdCompressor final : public GatewayCompressor {
 public:
  ZstdCompressor() : context_(ZSTD_createCCtx()) {
    if (!context_) throw std::runtime_error("ZSTD_createCCtx failed");
  }
  ~ZstdCompressor() override { ZSTD_freeCCtx(context_); }

  std::string next(std::string_view payload) override {
    std::string out(ZSTD_compressBound(payload.size()) + 64, '\0');
    ZSTD_inBuffer in{payload.data(), payload.size(), 0};
    ZSTD_outBuffer room{out.data(), out.size(), 0};
    std::size_t left = 0;
    do {
      left = ZSTD_compressStream2(context_, &room, &in, ZSTD_e_flush);
      if (ZSTD_isError(left)) throw std::runtime_error(ZSTD_getErrorName(left));
      // A non-zero result means bytes are still held in the context. If 200 bytes of room are
      // full, out grows to 400 and writing resumes at offset 200; room is rebuilt because resize
      // may move the storage.
      if (left != 0 && room.pos == room.size) {
        out.resize(out.size() * 2);
        room = ZSTD_outBuffer{out.data(), out.size(), room.pos};
      }
    } while (left != 0);
    out.resize(room.pos);
    return out;
  }

 private:
  ZSTD_CCtx* context_;
};

}  // namespace

std::unique_ptr<GatewayCompressor> GatewayCompressor::make(discord::GatewayCompression compression) {
  switch (compression) {
    case discord::GatewayCompression::zlib_stream: return std::make_unique<ZlibCompressor>();
    case discord::GatewayCompression::zstd_stream: return std::make_unique<ZstdCompressor>();
    case discord::GatewayCompression::payload: break;
  }
  // Payload compression keeps no stream, so callers must expect a null pointer here.
  return nullptr;
}

std::string deflate_payload(std::string_view payload) {
  // The size goes in as the capacity of out and comes back as the length written, hence the resize
  // afterwards.
  uLongf size = compressBound(static_cast<uLong>(payload.size()));
  std::string out(size, '\0');
  if (compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(payload.data()),
                static_cast<uLong>(payload.size()), Z_DEFAULT_COMPRESSION) != Z_OK)
    throw std::runtime_error("compress2 failed");
  out.resize(size);
  return out;
}

}  // namespace corvane::test
