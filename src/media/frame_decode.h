// One frame of an animation, decoded from its JPEG or PNG file straight into the encoder's pixels.
#pragma once

#include "media/ugoira_zip.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace corvane::media {

// The widest and highest frame decoded; larger ones are refused before any pixel is allocated.
inline constexpr int max_frame_side = 4096;

enum class FrameType { jpeg, png };

// Where a frame's pixels go: 32-bit words 0xAARRGGBB (WebP's ARGB, in the machine's byte order),
// `stride` words from one row to the next.
struct PixelTarget {
  std::uint32_t* pixels = nullptr;
  int stride = 0;
};

// Asked for the target once the frame's size is known; its error refuses the frame.
using PlaceFrame = std::function<MediaResult<PixelTarget>(int width, int height)>;

// Decodes frames of one type, one at a time; keeps its decompressor between frames.
class FrameDecoder {
 public:
  explicit FrameDecoder(FrameType type);
  FrameDecoder(FrameDecoder&&) noexcept;
  FrameDecoder& operator=(FrameDecoder&&) noexcept;
  ~FrameDecoder();

  // Reads the frame's size, asks `place` for its target and decodes into it. Fails on bytes that do
  // not decode as the type, or a side larger than max_frame_side.
  MediaResult<void> decode(std::string_view bytes, const PlaceFrame& place);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace corvane::media
