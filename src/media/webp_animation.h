// An animation's frames and delays made into one animated WebP, through libwebp's WebPAnimEncoder.
#pragma once

#include "media/frame_decode.h"
#include "media/ugoira_zip.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

namespace corvane::media {

// One frame as the animation's metadata lists it: its file in the zip and how long it shows.
struct FrameSpec {
  std::string file;
  std::uint64_t delay_ms = 0;
};

// WebP stores a frame's duration in 24 bits; pixiv's players cap a delay at 16 bits.
inline constexpr std::uint64_t max_frame_delay_ms = 65'535;
// How long a frame without a delay shows: as browsers show such a GIF frame.
inline constexpr std::uint64_t zero_delay_shown_ms = 100;

// Lossy qualities (0-100): the first keeps a 600×600 work of 100 frames near 2-3 MiB; the second is
// the one more try for an animation over the upload limit.
inline constexpr float animation_quality = 75;
inline constexpr float smaller_animation_quality = 40;
// libwebp's effort (0-6). Method 2 takes half the time of img2webp's default 4 for output of the same
// size and nearly the same error (bench/ugoira measures the three).
inline constexpr int animation_method = 2;

struct EncodeOptions {
  float quality = animation_quality;
  int method = animation_method;
};

// Encodes the frames of `zip` in the order of `frames`, each shown for its delay, looping forever,
// lossy at `options`. Frames are decoded one at a time into the encoder. Fails with the reason when
// the zip does not read, its entries are not exactly the files of `frames`, a delay exceeds
// max_frame_delay_ms, a frame does not decode or differs in size from the first, or there are no
// frames. A stop requested through `stop` ends it between frames (its result is then of no use).
MediaResult<std::string> encode_webp_animation(std::string_view zip, std::span<const FrameSpec> frames, FrameType type,
                                               EncodeOptions options, std::stop_token stop = {});

// The animation within `max_bytes`: encoded at animation_quality, and once more at
// smaller_animation_quality when that is larger. Fails as above, or when both are larger.
MediaResult<std::string> animate(std::string_view zip, std::span<const FrameSpec> frames, FrameType type,
                                 std::size_t max_bytes, std::stop_token stop = {});

}  // namespace corvane::media
