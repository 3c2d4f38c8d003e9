// Animations made at test time: frames drawn in code, encoded as JPEG or PNG, zipped stored or
// deflated; and animated WebPs read back with libwebp's WebPAnimDecoder.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::test {

// Pixels as R, G, B, A bytes, row after row.
struct Rgba {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> bytes;
};

// Frame `index` of a small scene: a soft gradient with a disc that moves from frame to frame, so
// that no two frames are alike and lossy coding keeps them close.
Rgba draw_frame(int width, int height, int index);
// A square frame of the same scene over fine texture that stays put (paper grain, hatching), as a
// drawn work's: what the benchmarks encode.
Rgba draw_textured_frame(int side, int index);

std::string jpeg_file(const Rgba& frame, int quality = 92);
std::string png_file(const Rgba& frame);
// The pixels a JPEG or PNG file decodes to.
Rgba decode_file(std::string_view file, bool png);

struct ZipEntry {
  std::string name;
  std::string bytes;
  bool deflated = true;
};
std::string zip_file(std::span<const ZipEntry> entries);

// The numbered names pixiv gives frames: 000000.jpg, 000001.jpg, ...
std::string frame_name(int index, std::string_view extension = "jpg");

struct Animation {
  int width = 0;
  int height = 0;
  std::uint32_t loop_count = 0;
  std::vector<int> durations;  // ms, per frame
  std::vector<Rgba> frames;    // the canvas after each frame
};
// Nothing when `webp` does not decode as a WebP.
std::optional<Animation> read_animation(std::string_view webp);

// Mean absolute difference per channel of the colour (alpha left out); the sizes must match.
double mean_error(const Rgba& a, const Rgba& b);

}  // namespace corvane::test
