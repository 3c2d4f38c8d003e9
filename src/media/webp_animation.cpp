/*
 * Turns a zip of image files and a list of frames with delays into a looping WebP animation.
 * `encode_webp_animation` pairs each listed frame with a zip entry, then unpacks, decodes and
 * encodes the frames one by one under a running timestamp. A single picture buffer serves all of
 * them, filled by the decoder through `place` and read by the encoder. `animate` repeats the whole
 * encode at a second quality when the first result is too large.
 */
#include "media/webp_animation.h"

#include <fmt/format.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <memory>
#include <vector>

namespace corvane::media {
namespace {

struct EncoderDelete {
  void operator()(WebPAnimEncoder* encoder) const { WebPAnimEncoderDelete(encoder); }
};

// One of libwebp's structs, made by its init function and freed by its free one on every way out.
template <class T, auto init, auto release>
struct Scoped {
  T value;
  Scoped() { init(&value); }
  ~Scoped() { release(&value); }
  // A copy would free the same libwebp memory a second time.
  Scoped(const Scoped&) = delete;
  Scoped& operator=(const Scoped&) = delete;
};
using Picture = Scoped<WebPPicture, WebPPictureInit, WebPPictureFree>;
using Output = Scoped<WebPData, WebPDataInit, WebPDataClear>;

// Which entry holds each frame, in the order of `frames`: every entry exactly once.
MediaResult<std::vector<std::size_t>> match_entries(const UgoiraZip& zip, std::span<const FrameSpec> frames) {
  if (frames.empty()) return MediaError{"the animation has no frames"};
  // Equal counts, together with the `taken` check below, leave no entry unused: three entries
  // against frames a, b, a fail at the second a.
  if (zip.size() != frames.size())
    return media_error("the zip holds {} entries for {} frames", zip.size(), frames.size());
  std::vector<std::size_t> entries;
  entries.reserve(frames.size());
  std::vector<bool> taken(zip.size(), false);
  for (const FrameSpec& frame : frames) {
    const std::size_t entry = zip.find(frame.file);
    if (entry == zip.size()) return media_error("the zip holds no frame {}", frame.file);
    if (taken[entry]) return media_error("frame {} is listed twice", frame.file);
    // With the number of entries bounded too, this also caps the sum of delays, which is kept in
    // an int.
    if (frame.delay_ms > max_frame_delay_ms)
      return media_error("frame {} has a delay of {} ms, more than {}", frame.file, frame.delay_ms,
                         max_frame_delay_ms);
    taken[entry] = true;
    entries.push_back(entry);
  }
  return entries;
}

}  // namespace

MediaResult<std::string> encode_webp_animation(std::string_view zip_bytes, std::span<const FrameSpec> frames,
                                               FrameType type, EncodeOptions encode, std::stop_token stop) {
  auto zip = UgoiraZip::open(zip_bytes);
  if (!zip) return zip.error();
  auto entries = match_entries(*zip, frames);
  if (!entries) return entries.error();

  WebPConfig config;
  if (WebPConfigInit(&config) == 0) return MediaError{"libwebp does not match its headers"};
  config.lossless = 0;
  config.quality = encode.quality;
  config.method = encode.method;
  WebPAnimEncoderOptions options;
  if (WebPAnimEncoderOptionsInit(&options) == 0) return MediaError{"libwebp does not match its headers"};
  options.anim_params.loop_count = 0;  // forever

  // Made with the first frame, whose size is the canvas: every later frame must match it.
  std::unique_ptr<WebPAnimEncoder, EncoderDelete> encoder;
  Picture picture;
  // The decoder calls this once it knows a frame's size. The encoder pointer doubles as the mark
  // that the canvas is fixed: while it is null, the picture is allocated and the encoder made.
  const PlaceFrame place = [&](int width, int height) -> MediaResult<PixelTarget> {
    WebPPicture& pic = picture.value;
    if (!encoder) {
      // Has to be set before the allocation, which would otherwise provide YUV planes and no
      // `argb` buffer.
      pic.use_argb = 1;
      pic.width = width;
      pic.height = height;
      if (WebPPictureAlloc(&pic) == 0) return MediaError{"no memory for a frame"};
      encoder.reset(WebPAnimEncoderNew(width, height, &options));
      if (!encoder) return MediaError{"the WebP encoder does not start"};
    } else if (width != pic.width || height != pic.height) {
      return media_error("a frame of {}×{} pixels in an animation of {}×{}", width, height, pic.width, pic.height);
    }
    // `argb_stride` counts words, as PixelTarget does. Each frame overwrites the one before.
    return PixelTarget{pic.argb, pic.argb_stride};
  };

  FrameDecoder decoder(type);
  std::string file;  // one frame's bytes at a time
  int timestamp = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // Looked at between frames only: a request made while a frame is being encoded takes effect at
    // the next one, and during the last frame it goes unnoticed.
    if (stop.stop_requested()) return MediaError{"stopped"};
    if (auto read = zip->read((*entries)[i], file); !read) return read.error();
    if (auto decoded = decoder.decode(file, place); !decoded)
      return media_error("frame {}: {}", frames[i].file, decoded.error().reason);
    // The encoder exists here, because a successful decode has gone through `place`. The timestamp
    // is the frame's start: delays of 100, 50 and 100 ms start frames at 0, 100 and 150 and leave
    // 250 as the end.
    if (WebPAnimEncoderAdd(encoder.get(), &picture.value, timestamp, &config) == 0)
      return media_error("frame {} does not encode: {}", frames[i].file, WebPAnimEncoderGetError(encoder.get()));
    timestamp += static_cast<int>(frames[i].delay_ms == 0 ? zero_delay_shown_ms : frames[i].delay_ms);
  }
  // The end time gives the last frame its duration.
  Output output;
  // A null picture tells libwebp that no frames follow; assembling is tried only if that
  // succeeded.
  if (WebPAnimEncoderAdd(encoder.get(), nullptr, timestamp, nullptr) == 0 ||
      WebPAnimEncoderAssemble(encoder.get(), &output.value) == 0)
    return media_error("the animation does not assemble: {}", WebPAnimEncoderGetError(encoder.get()));
  // The encoder's state and the frame go before the output is copied out: the peak stays one output
  // above the encode's own.
  encoder.reset();
  // `picture` frees itself again on return, which is harmless: WebPPictureFree clears the pointers
  // it has freed.
  WebPPictureFree(&picture.value);
  return MediaResult<std::string>(boost::system::in_place_value, reinterpret_cast<const char*>(output.value.bytes),
                                  output.value.size);
}

MediaResult<std::string> animate(std::string_view zip, std::span<const FrameSpec> frames, FrameType type,
                                 std::size_t max_bytes, std::stop_token stop) {
  std::size_t larger = 0;
  // Each try unpacks and decodes everything anew. With a limit of 10 MB, a first result of 12 MB
  // is dropped and a second of 9 MB returned.
  for (const float quality : {animation_quality, smaller_animation_quality}) {
    auto encoded = encode_webp_animation(zip, frames, type, {quality, animation_method}, stop);
    // An error ends the loop at once, a stop included, so the second quality is tried only for
    // size. A result of exactly `max_bytes` fits.
    if (!encoded || encoded->size() <= max_bytes) return encoded;
    // Overwritten by each try, so the message below gives the size of the last one.
    larger = encoded->size();
  }
  return media_error("the animation takes {} bytes, more than the upload limit of {} bytes", larger, max_bytes);
}

}  // namespace corvane::media
