#include "page/ugoira_meta.h"

#include <gtest/gtest.h>

#include <fstream>

namespace corvane::page {
namespace {

std::string api_fixture(const std::string& name) {
  std::ifstream in(std::string(CORVANE_TEST_DATA_DIR) + "/api/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(UgoiraMeta, ReadsTheZipsTheTypeAndEachFrameInOrder) {
  EXPECT_EQ(ugoira_meta_address("https://www.pixiv.net", "115000000"),
            "https://www.pixiv.net/ajax/illust/115000000/ugoira_meta");
  auto meta = read_ugoira_meta(200, api_fixture("ugoira_meta.json"));
  ASSERT_TRUE(meta) << meta.error().reason;
  EXPECT_EQ(meta->src, "https://i.pximg.net/img-zip-ugoira/img/2024/02/03/12/00/00/115000000_ugoira600x600.zip");
  EXPECT_EQ(meta->original_src,
            "https://i.pximg.net/img-zip-ugoira/img/2024/02/03/12/00/00/115000000_ugoira1920x1080.zip");
  EXPECT_EQ(meta->frame_type, media::FrameType::jpeg);
  ASSERT_EQ(meta->frames.size(), 3u);
  const std::pair<const char*, std::uint64_t> expected[] = {{"000000.jpg", 60}, {"000001.jpg", 0}, {"000002.jpg", 65535}};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(meta->frames[i].file, expected[i].first);
    EXPECT_EQ(meta->frames[i].delay_ms, expected[i].second);
  }

  std::string png = api_fixture("ugoira_meta.json");
  png.replace(png.find("image/jpeg"), 10, "image/png");
  EXPECT_EQ(read_ugoira_meta(200, png).value().frame_type, media::FrameType::png);
}

// A body of the fixture's shape with `meta` in place of its "body" members.
std::string answer(std::string_view meta) {
  return R"({"error":false,"message":"","body":{"src":"https://i.pximg.net/a.zip","originalSrc":"https://i.pximg.net/b.zip",)" +
         std::string(meta) + "}}";
}

struct Bad {
  const char* name;
  unsigned status;
  std::string body;
  const char* reason;
};
void PrintTo(const Bad& c, std::ostream* out) { *out << c.name; }

class RefusesMeta : public testing::TestWithParam<Bad> {};

TEST_P(RefusesMeta, WithItsReason) {
  const Bad& c = GetParam();
  auto meta = read_ugoira_meta(c.status, c.body);
  ASSERT_FALSE(meta);
  EXPECT_NE(meta.error().reason.find(c.reason), std::string::npos) << meta.error().reason;
}

const std::string frames = R"("frames":[{"file":"000000.jpg","delay":60}])";

INSTANTIATE_TEST_SUITE_P(
    Answers, RefusesMeta,
    testing::Values(
        Bad{"status", 404, answer(R"("mime_type":"image/jpeg",)" + frames), "status 404"},
        Bad{"not_json", 200, "<html>", "is not JSON"},
        Bad{"an_array", 200, "[]", "is not an object"},
        Bad{"an_error", 200, R"({"error":true,"message":"Work not found","body":[]})", "refused the animation's metadata: Work not found"},
        Bad{"no_body", 200, R"({"error":false,"message":""})", "no \"body\" object"},
        Bad{"no_src", 200, R"({"error":false,"body":{"originalSrc":"x","mime_type":"image/jpeg",)" + frames + "}}",
            "no \"src\" string"},
        Bad{"no_type", 200, answer(frames), "no \"mime_type\" string"},
        Bad{"another_type", 200, answer(R"("mime_type":"image/gif",)" + frames), "of type image/gif"},
        Bad{"no_frames", 200, answer(R"("mime_type":"image/jpeg")"), "no \"frames\" array"},
        Bad{"frames_not_an_array", 200, answer(R"("mime_type":"image/jpeg","frames":{})"), "no \"frames\" array"},
        Bad{"frame_not_an_object", 200, answer(R"("mime_type":"image/jpeg","frames":["000000.jpg"])"), "frame 0 "},
        Bad{"frame_without_a_file", 200, answer(R"("mime_type":"image/jpeg","frames":[{"delay":60}])"), "frame 0 "},
        Bad{"negative_delay", 200,
            answer(R"("mime_type":"image/jpeg","frames":[{"file":"000000.jpg","delay":60},{"file":"000001.jpg","delay":-1}])"),
            "frame 1 "},
        Bad{"fractional_delay", 200, answer(R"("mime_type":"image/jpeg","frames":[{"file":"000000.jpg","delay":6.5}])"),
            "frame 0 "},
        Bad{"delay_as_text", 200, answer(R"("mime_type":"image/jpeg","frames":[{"file":"000000.jpg","delay":"60"}])"),
            "frame 0 "}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::page
