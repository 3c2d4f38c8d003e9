/*
 * Builds image test data in memory and reads results back for comparison. An Rgba buffer of
 * tightly packed rows links the steps: the drawing functions fill one, the JPEG and PNG encoders
 * turn it into file bytes, and the zip writer packs such bytes under numbered names. In the other
 * direction the decoders return Rgba buffers that can be measured against the drawn ones. Nothing
 * is shared between calls, and library failures mostly surface as std::runtime_error.
 */
#include "support/ugoira_fixture.h"

#include <fmt/format.h>
#include <png.h>
#include <turbojpeg.h>
#include <webp/demux.h>
#include <zip.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace corvane::test {

Rgba draw_frame(int width, int height, int index) {
  Rgba frame{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4)};
  // The centre sweeps from 25% towards 75% of the width and then jumps back: index 14 gives 0.98
  // of the sweep, index 15 gives 0.05.
  const double cx = width * (0.25 + 0.5 * std::fmod(index * 0.07, 1.0));
  const double cy = height * (0.5 + 0.25 * std::sin(index * 0.3));
  // A sixth of the shorter side is less than the quarter left between the centre and any edge, so
  // the disc is never cut off.
  const double radius = std::min(width, height) / 6.0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = &frame.bytes[(std::size_t(y) * width + x) * 4];
      const bool inside = (x - cx) * (x - cx) + (y - cy) * (y - cy) < radius * radius;
      p[0] = inside ? 230 : std::uint8_t(40 + 150 * x / width);
      p[1] = inside ? 60 : std::uint8_t(60 + 120 * y / height);
      // The product wraps at 256: index 29 gives 261, stored as 5.
      p[2] = inside ? std::uint8_t(index * 9) : 140;
      p[3] = 255;
    }
  }
  return frame;
}

Rgba draw_textured_frame(int side, int index) {
  Rgba frame = draw_frame(side, side, index);
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      // The hash takes only the position, not `index`, so a pixel gets the same grain in every
      // frame.
      std::uint32_t h = std::uint32_t(x) * 73856093u ^ std::uint32_t(y) * 19349663u;
      h ^= h >> 13;
      h *= 0x5bd1e995u;
      // The top two bits give 0 to 3, so the grain runs from -2 to 1.
      const int grain = int(h >> 30) - 2;
      const int hatch = ((x + y + index) % 12 == 0) ? -24 : 0;
      std::uint8_t* p = &frame.bytes[(std::size_t(y) * side + x) * 4];
      // Sums are made in int and clamped before narrowing; otherwise a blue of 0 with grain -2 and
      // hatch -24 would wrap from -26 to 230.
      for (int c = 0; c < 3; ++c) p[c] = std::uint8_t(std::clamp(int(p[c]) + grain + hatch, 0, 255));
    }
  }
  return frame;
}

std::string jpeg_file(const Rgba& frame, int quality) {
  tjhandle handle = tjInitCompress();
  // Starting from null lets TurboJPEG allocate the output, which is why it is released with
  // tjFree.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int failed = tjCompress2(handle, frame.bytes.data(), frame.width, 0, frame.height, TJPF_RGBA, &out, &size,
                                 TJSAMP_420, quality, 0);
  // Copied before the buffer is freed; the throw waits until both the buffer and the handle are
  // released.
  std::string file = failed ? std::string() : std::string(reinterpret_cast<char*>(out), size);
  tjFree(out);
  tjDestroy(handle);
  if (failed) throw std::runtime_error("tjCompress2 failed");
  return file;
}

std::string png_file(const Rgba& frame) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = frame.width;
  image.height = frame.height;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // With no destination, libpng only reports the size needed; the second call does the writing.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, frame.bytes.data(), 0, nullptr))
    throw std::runtime_error("png_image_write_to_memory failed");
  std::string file(size, '\0');
  if (!png_image_write_to_memory(&image, file.data(), &size, 0, frame.bytes.data(), 0, nullptr))
    throw std::runtime_error("png_image_write_to_memory failed");
  file.resize(size);
  return file;
}

Rgba decode_file(std::string_view file, bool png) {
  Rgba frame;
  if (png) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) throw std::runtime_error("not a PNG");
    // Set after the header is read, because that step fills in the file's own format. It makes
    // libpng convert to RGBA and also determines PNG_IMAGE_SIZE below.
    image.format = PNG_FORMAT_RGBA;
    frame = Rgba{int(image.width), int(image.height), std::vector<std::uint8_t>(PNG_IMAGE_SIZE(image))};
    if (!png_image_finish_read(&image, nullptr, frame.bytes.data(), 0, nullptr)) throw std::runtime_error("bad PNG");
    return frame;
  }
  tjhandle handle = tjInitDecompress();
  const auto* data = reinterpret_cast<const unsigned char*>(file.data());
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  tjDecompressHeader3(handle, data, file.size(), &width, &height, &subsampling, &colorspace);
  frame = Rgba{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4)};
  const int failed = tjDecompress2(handle, data, file.size(), frame.bytes.data(), width, 0, height, TJPF_RGBA, 0);
  tjDestroy(handle);
  if (failed) throw std::runtime_error("bad JPEG");
  return frame;
}

std::string zip_file(std::span<const ZipEntry> entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (archive == nullptr) throw std::runtime_error("zip_open_from_source failed");
  zip_source_keep(buffer);  // read back below, once the archive is written into it
  for (const ZipEntry& entry : entries) {
    // The final 0 leaves the bytes owned by the entry. libzip reads them in zip_close, so
    // `entries` must stay alive and unchanged until then.
    zip_source_t* data = zip_source_buffer(archive, entry.bytes.data(), entry.bytes.size(), 0);
    // Without an overwrite flag, a repeated name is refused and ends in the throw below.
    const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), data, ZIP_FL_ENC_UTF_8);
    if (index < 0) throw std::runtime_error(zip_strerror(archive));
    zip_set_file_compression(archive, index, entry.deflated ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
  }
  // Compression and writing happen here. Closing also drops the archive's own reference to the
  // buffer, leaving the one kept above, which zip_source_free releases at the end.
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
  zip_stat_t stat;
  zip_source_stat(buffer, &stat);
  std::string bytes(stat.size, '\0');
  zip_source_open(buffer);
  zip_source_read(buffer, bytes.data(), bytes.size());
  zip_source_close(buffer);
  zip_source_free(buffer);
  return bytes;
}

// Six digits is a minimum width: 7 becomes 000007.jpg, while a longer number is written in full.
std::string frame_name(int index, std::string_view extension) { return fmt::format("{:06}.{}", index, extension); }

std::optional<Animation> read_animation(std::string_view webp) {
  WebPData data{reinterpret_cast<const std::uint8_t*>(webp.data()), webp.size()};
  WebPAnimDecoderOptions options;
  WebPAnimDecoderOptionsInit(&options);
  options.color_mode = MODE_RGBA;
  WebPAnimDecoder* decoder = WebPAnimDecoderNew(&data, &options);
  if (decoder == nullptr) return std::nullopt;
  WebPAnimInfo info;
  WebPAnimDecoderGetInfo(decoder, &info);
  Animation animation{int(info.canvas_width), int(info.canvas_height), info.loop_count, {}, {}};
  int previous = 0;
  while (WebPAnimDecoderHasMoreFrames(decoder)) {
    std::uint8_t* pixels = nullptr;
    int timestamp = 0;
    // A frame that fails to decode ends the loop, and the frames read before it are still
    // returned.
    if (!WebPAnimDecoderGetNext(decoder, &pixels, &timestamp)) break;
    // The decoder reports when each frame ends, counted from the start, so timestamps 40 and 100
    // give durations 40 and 60.
    animation.durations.push_back(timestamp - previous);
    previous = timestamp;
    const std::size_t size = std::size_t(info.canvas_width) * info.canvas_height * 4;
    // The pixels belong to the decoder, which reuses them for the next frame, hence the copy.
    animation.frames.push_back(Rgba{animation.width, animation.height, std::vector<std::uint8_t>(pixels, pixels + size)});
  }
  WebPAnimDecoderDelete(decoder);
  return animation;
}

double mean_error(const Rgba& a, const Rgba& b) {
  if (a.width != b.width || a.height != b.height) throw std::runtime_error("frames of different sizes");
  double sum = 0;
  std::size_t count = 0;
  for (std::size_t i = 0; i < a.bytes.size(); ++i) {
    if (i % 4 == 3) continue;
    sum += std::abs(int(a.bytes[i]) - int(b.bytes[i]));
    ++count;
  }
  // Differences of 3, 0 and 6 in a single pixel give 9 / 3 = 3. Empty frames give 0 instead of
  // dividing by zero.
  return count ? sum / count : 0;
}

}  // namespace corvane::test
