/*
 * Frames are drawn in code, written as JPEG or PNG files and zipped, and the zip goes through
 * encode_webp_animation. The round trips decode the WebP again and compare size, durations and
 * pixels with the source frames. The refusals spoil one thing in an otherwise good work, or in its
 * zip, and look for a part of the reason. The last tests cover animate(), which picks a quality by
 * the size limit, and a stop.
 */
#include "media/webp_animation.h"

#include "support/ugoira_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>

namespace corvane::media {
namespace {

using test::Rgba;
using test::ZipEntry;

// Frames drawn in code, in their files, and the zip that holds them.
struct Work {
  // Index i is the same frame in all three lists, until a test reorders or spoils one of them.
  std::vector<Rgba> frames;
  std::vector<ZipEntry> entries;
  std::vector<FrameSpec> specs;
};

// Frames are 64 by 48 pixels. A frame beyond the end of `delays` gets 50 ms, so with no list at
// all every frame does.
Work make_work(int frames, bool png, bool deflated, std::vector<std::uint64_t> delays = {}) {
  Work work;
  for (int i = 0; i < frames; ++i) {
    work.frames.push_back(test::draw_frame(64, 48, i));
    const std::string name = test::frame_name(i, png ? "png" : "jpg");
    work.entries.push_back({name, png ? test::png_file(work.frames.back()) : test::jpeg_file(work.frames.back()), deflated});
    work.specs.push_back({name, i < int(delays.size()) ? delays[i] : 50});
  }
  return work;
}

// Sets the unpacked size that the local header and the central directory state for every entry.
std::string with_stated_size(std::string zip, std::uint32_t size) {
  // Headers are found by their signatures. The unpacked size is the four bytes at offset 22 of a
  // local header and at offset 24 of a directory entry. The bound of 30 keeps both writes inside
  // the string, and adding it to `at` avoids a subtraction that would wrap for a short zip.
  for (std::size_t at = 0; at + 30 < zip.size(); ++at) {
    if (zip.compare(at, 4, "PK\3\4") == 0) std::memcpy(&zip[at + 22], &size, 4);
    if (zip.compare(at, 4, "PK\1\2") == 0) std::memcpy(&zip[at + 24], &size, 4);
  }
  return zip;
}

// `png` picks the files' format and the FrameType given to the encoder; `deflated` picks whether
// the zip compresses them.
struct RoundTrip {
  const char* name;
  bool png;
  bool deflated;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const RoundTrip& c, std::ostream* out) { *out << c.name; }

class Encodes : public testing::TestWithParam<RoundTrip> {};

TEST_P(Encodes, EachFrameForItsDelayInTheOrderOfTheList) {
  const RoundTrip& c = GetParam();
  // The delays include 0, and 65535, which is the longest accepted: 65536 is among the refusals.
  Work work = make_work(5, c.png, c.deflated, {60, 0, 120, 65'535, 40});
  // The zip's own order is not the animation's: the list's is.
  std::reverse(work.entries.begin(), work.entries.end());
  auto webp = encode_webp_animation(test::zip_file(work.entries), work.specs, c.png ? FrameType::png : FrameType::jpeg, {});
  ASSERT_TRUE(webp) << webp.error().reason;
  auto animation = test::read_animation(*webp);
  ASSERT_TRUE(animation);
  EXPECT_EQ(animation->width, 64);
  EXPECT_EQ(animation->height, 48);
  EXPECT_EQ(animation->loop_count, 0u);  // forever
  // A delay of 0 comes out as 100 ms; the others are kept as they are.
  EXPECT_EQ(animation->durations, (std::vector<int>{60, 100, 120, 65'535, 40}));
  ASSERT_EQ(animation->frames.size(), work.frames.size());
  // The entries were reversed above, so of five, frame 0 is entry 4 and frame 4 is entry 0.
  for (std::size_t i = 0; i < work.frames.size(); ++i) {
    // Against what the frame's file decodes to: the JPEG's own loss is not the encoder's.
    const Rgba source = test::decode_file(work.entries[work.entries.size() - 1 - i].bytes, c.png);
    // The pixels are compared by their mean error, since a lossy encoding does not give them back
    // exactly.
    EXPECT_LT(test::mean_error(animation->frames[i], source), 6.0) << "frame " << i;
  }
}

// The names become parts of the test names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Frames, Encodes,
                         testing::Values(RoundTrip{"jpeg_deflated", false, true}, RoundTrip{"jpeg_stored", false, false},
                                         RoundTrip{"png_deflated", true, true}, RoundTrip{"png_stored", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct Bad {
  const char* name;
  std::function<void(Work&, std::string& zip)> spoil;  // on the work before it is zipped, or on the zip
  const char* reason;                                  // a part of the reason
};
void PrintTo(const Bad& c, std::ostream* out) { *out << c.name; }

class Refuses : public testing::TestWithParam<Bad> {};

// The work starts as three good JPEG frames, so the one thing a case spoils is what must be
// refused.
TEST_P(Refuses, WithItsReason) {
  const Bad& c = GetParam();
  Work work = make_work(3, false, true);
  std::string zip;
  c.spoil(work, zip);
  // A case that spoils the work leaves `zip` untouched, and it is built here, after the change.
  if (zip.empty()) zip = test::zip_file(work.entries);
  // A case cannot ask for an empty zip by leaving it empty, so "-" stands for that. This must come
  // after the line above, which would fill it again.
  if (zip == "-") zip.clear();
  auto webp = encode_webp_animation(zip, work.specs, FrameType::jpeg, {});
  ASSERT_FALSE(webp);
  EXPECT_NE(webp.error().reason.find(c.reason), std::string::npos) << webp.error().reason;
}

// One flat grey, because only the dimensions matter. The cast makes the product a size_t before it
// can overflow an int.
std::string big_jpeg(int width, int height) {
  Rgba frame{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4, 128)};
  return test::jpeg_file(frame);
}

// Limits are tested just past their edge: 4097 pixels against 4096, 1001 entries against 1000. For
// the total size, each of three entries states 268435456 / 3 + 1 = 89478486 bytes, which makes
// 268435458, two more than 256 MiB.
INSTANTIATE_TEST_SUITE_P(
    Input, Refuses,
    testing::Values(
        Bad{"not_a_zip", [](Work&, std::string& zip) { zip = "not a zip at all"; }, "the zip does not read"},
        Bad{"no_bytes", [](Work&, std::string& zip) { zip = "-"; }, "the zip does not read"},
        Bad{"cut_short",
            [](Work& w, std::string& zip) {
              zip = test::zip_file(w.entries);
              // A zip's directory stands at its end, so half a zip has lost it.
              zip.resize(zip.size() / 2);
            },
            "the zip does not read"},
        Bad{"entry_missing", [](Work& w, std::string&) { w.specs.back().file = "000009.jpg"; }, "no frame 000009.jpg"},
        Bad{"entry_extra", [](Work& w, std::string&) { w.specs.pop_back(); }, "3 entries for 2 frames"},
        Bad{"entry_twice", [](Work& w, std::string&) { w.specs[2].file = w.specs[0].file; }, "listed twice"},
        Bad{"no_frames", [](Work& w, std::string&) { w.specs.clear(); }, "no frames"},
        Bad{"delay_too_long", [](Work& w, std::string&) { w.specs[1].delay_ms = 65'536; }, "more than 65535"},
        Bad{"frame_not_an_image", [](Work& w, std::string&) { w.entries[1].bytes = "GIF89a"; }, "000001.jpg: a frame does not decode"},
        Bad{"frame_of_another_size", [](Work& w, std::string&) { w.entries[2].bytes = big_jpeg(48, 64); },
            "a frame of 48×64 pixels in an animation of 64×48"},
        Bad{"frame_too_wide", [](Work& w, std::string&) { w.entries[0].bytes = big_jpeg(4097, 8); }, "larger than 4096"},
        Bad{"frame_too_high", [](Work& w, std::string&) { w.entries[0].bytes = big_jpeg(8, 4097); }, "larger than 4096"},
        Bad{"too_many_entries",
            [](Work& w, std::string&) {
              w.entries.clear();
              w.specs.clear();
              for (int i = 0; i < 1001; ++i) {
                // The contents are no image, yet the reason expected is the count: entries are
                // counted before any is decoded.
                w.entries.push_back({test::frame_name(i), "x", false});
                w.specs.push_back({test::frame_name(i), 50});
              }
            },
            "1001 entries, more than 1000"},
        Bad{"unpacks_too_large",
            [](Work& w, std::string& zip) { zip = with_stated_size(test::zip_file(w.entries), (256u << 20) / 3 + 1); },
            "more than 256 MiB"},
        Bad{"states_more_than_it_unpacks",
            [](Work& w, std::string& zip) {
              w.entries.resize(1);
              w.specs.resize(1);
              // 200 MiB is 209715200 bytes. Only one entry is left, because three of that size
              // would pass 256 MiB and be refused for their total instead.
              zip = with_stated_size(test::zip_file(w.entries), 200u << 20);
            },
            "not the 209715200 its directory states"},
        Bad{"unpacks_beyond_its_stated_size",
            [](Work& w, std::string& zip) { zip = with_stated_size(test::zip_file(w.entries), 100); },
            "000000.jpg"}),
    [](const auto& info) { return std::string(info.param.name); });

// The limit is inclusive: a result of exactly that size is taken. One byte less than the first
// size gives the second quality, and one byte less than the second size gives an error.
TEST(Animate, TriesALowerQualityThenGivesUp) {
  const Work work = make_work(8, false, true);
  const std::string zip = test::zip_file(work.entries);
  const auto first = encode_webp_animation(zip, work.specs, FrameType::jpeg, {animation_quality});
  const auto second = encode_webp_animation(zip, work.specs, FrameType::jpeg, {smaller_animation_quality});
  ASSERT_TRUE(first && second);
  // The step down needs a strictly smaller second result. With equal sizes, first->size() - 1
  // would leave no room for it either.
  ASSERT_LT(second->size(), first->size());

  // Whole files are compared, which relies on the encoder giving the same bytes for the same
  // input.
  EXPECT_EQ(animate(zip, work.specs, FrameType::jpeg, first->size()).value(), *first);
  EXPECT_EQ(animate(zip, work.specs, FrameType::jpeg, first->size() - 1).value(), *second);
  const auto neither = animate(zip, work.specs, FrameType::jpeg, second->size() - 1);
  ASSERT_FALSE(neither);
  EXPECT_NE(neither.error().reason.find("more than the upload limit"), std::string::npos) << neither.error().reason;
}

TEST(Animate, AStopEndsItBetweenFrames) {
  const Work work = make_work(3, false, true);
  std::stop_source stop;
  // Requested before the call, so the result does not depend on timing or on a second thread.
  stop.request_stop();
  EXPECT_FALSE(encode_webp_animation(test::zip_file(work.entries), work.specs, FrameType::jpeg, {}, stop.get_token()));
}

}  // namespace
}  // namespace corvane::media
