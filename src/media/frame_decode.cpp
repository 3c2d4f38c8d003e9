/*
 * Decodes one JPEG or PNG frame into pixels that the caller provides. Both formats go through the
 * same order: read the header, bound the size, ask `place` for a target, then decode into it, so
 * `place` is never asked about a refused size. The JPEG handle lives in the decoder's State from
 * frame to frame, while PNG state lasts for one call.
 */
#include "media/frame_decode.h"

#include <fmt/format.h>
#include <png.h>
#include <turbojpeg.h>

#include <bit>
#include <utility>

namespace corvane::media {
namespace {

// WebP's ARGB words, laid out in memory: B, G, R, A on a little-endian machine.
constexpr bool little_endian = std::endian::native == std::endian::little;
// Opaque red is the word 0xFFFF0000: bytes 00 00 FF FF in little-endian memory, which read as B,
// G, R, A. The formats with A, unlike those with X, have the JPEG decoder fill alpha with 255.
constexpr int jpeg_argb = little_endian ? TJPF_BGRA : TJPF_ARGB;
constexpr png_uint_32 png_argb = little_endian ? PNG_FORMAT_BGRA : PNG_FORMAT_ARGB;

// 64-bit parameters take libpng's unsigned sizes and libjpeg-turbo's ints unchanged, so the bounds
// are tested before any narrowing. 4096 passes, 4097 does not.
MediaResult<void> check_side(std::int64_t width, std::int64_t height) {
  if (width <= 0 || height <= 0) return media_error("a frame of {}×{} pixels", width, height);
  if (width > max_frame_side || height > max_frame_side)
    return media_error("a frame of {}×{} pixels, larger than {} on a side", width, height, max_frame_side);
  return {};
}

// libpng wants the version set before the first call; the destructor frees its state on every
// early return, such as a refusal by `place`.
struct PngImage {
  png_image image{};
  PngImage() { image.version = PNG_IMAGE_VERSION; }
  ~PngImage() { png_image_free(&image); }
};

MediaResult<void> decode_png(std::string_view bytes, const PlaceFrame& place) {
  PngImage png;
  // The simplified API keeps libpng's longjmp inside libpng: errors come back as a zero result.
  if (png_image_begin_read_from_memory(&png.image, bytes.data(), bytes.size()) == 0)
    return media_error("a frame does not decode as PNG: {}", png.image.message);
  if (auto checked = check_side(png.image.width, png.image.height); !checked) return checked;
  // The casts cannot overflow: both sides are within 1 to max_frame_side by now.
  auto target = place(static_cast<int>(png.image.width), static_cast<int>(png.image.height));
  if (!target) return target.error();
  // Set after the header is read, which fills in the file's own format; changing it here asks
  // libpng to convert.
  png.image.format = png_argb;
  // The stride counts 8-bit components, four to a word: 600 words make 2400.
  if (png_image_finish_read(&png.image, nullptr, target->pixels, target->stride * 4, nullptr) == 0)
    return media_error("a frame does not decode as PNG: {}", png.image.message);
  return {};
}

}  // namespace

struct FrameDecoder::State {
  FrameType type;
  tjhandle jpeg = nullptr;
  ~State() {
    if (jpeg != nullptr) tjDestroy(jpeg);
  }
};

FrameDecoder::FrameDecoder(FrameType type) : state_(std::make_unique<State>()) { state_->type = type; }
FrameDecoder::FrameDecoder(FrameDecoder&&) noexcept = default;
FrameDecoder& FrameDecoder::operator=(FrameDecoder&&) noexcept = default;
FrameDecoder::~FrameDecoder() = default;

MediaResult<void> FrameDecoder::decode(std::string_view bytes, const PlaceFrame& place) {
  if (state_->type == FrameType::png) return decode_png(bytes, place);

  // Made on the first JPEG frame, so a PNG decoder never holds one. After a failure the handle
  // stays null and the next call tries again.
  if (state_->jpeg == nullptr && (state_->jpeg = tjInitDecompress()) == nullptr)
    return media_error("the JPEG decoder does not start: {}", tjGetErrorStr2(nullptr));
  tjhandle jpeg = state_->jpeg;
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(jpeg, data, bytes.size(), &width, &height, &subsampling, &colorspace) != 0)
    return media_error("a frame does not decode as JPEG: {}", tjGetErrorStr2(jpeg));
  if (auto checked = check_side(width, height); !checked) return checked;
  auto target = place(width, height);
  if (!target) return target.error();
  // A warning (a file cut short, stray bytes) leaves a picture that browsers show as well; only a
  // fatal error refuses the frame.
  if (tjDecompress2(jpeg, data, bytes.size(), reinterpret_cast<unsigned char*>(target->pixels), width,
                    target->stride * 4, height, jpeg_argb, 0) != 0 &&
      tjGetErrorCode(jpeg) == TJERR_FATAL)
    return media_error("a frame does not decode as JPEG: {}", tjGetErrorStr2(jpeg));
  return {};
}

}  // namespace corvane::media
