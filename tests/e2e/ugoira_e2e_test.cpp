// Animated works through the whole binary: with CORVANE_UGOIRA=webp an ugoira link is posted as one
// animated WebP; unset, as the still of its first frame, with exactly the requests of any work.
#include "artwork_pages.h"
#include "corvane_process.h"
#include "private_network.h"
#include "support/child_process.h"
#include "support/fake_discord.h"
#include "support/http_server.h"
#include "support/test_pki.h"
#include "support/ugoira_fixture.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace corvane::test {
namespace {

using namespace std::chrono_literals;

// GoogleTest takes ownership of the environment and runs its SetUp before the first test, so the
// pointer is kept just to have the registration happen during static initialization.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new PrivateNetwork(service_hosts()));

constexpr int frame_count = 4;
// One delay for each frame: ugoira_meta indexes this by frame number, so its length must stay
// equal to frame_count. The 0 is there on purpose: the animation test expects it to come out as
// 100 while 80, 120 and 40 pass unchanged.
const std::vector<int> delays = {80, 0, 120, 40};

// An ugoira's record: illustType 2, its `regular` image the first frame.
std::string ugoira_record(const std::string& id) {
  return R"({"id":")" + id + R"(","title":"t","illustType":2,"urls":{"mini":"m","thumb":"t","small":"s",)"
         R"("regular":"https://img.example.net/)" + id + R"(_master1200.jpg","original":"o"}})";
}

// Offers two zips, `src` at 600x600 and `originalSrc` at 1920x1080. The image host below has an
// answer of its own for the smaller one alone, and the tests compare the exact paths fetched, so a
// bot that took the larger would fail them.
std::string ugoira_meta(const std::string& id) {
  std::string frames;
  // The inner parentheses matter: they make the right side a std::string before the separator is
  // joined to it, as two character pointers cannot be added.
  for (int i = 0; i < frame_count; ++i)
    frames += (i ? "," : "") + (R"({"file":")" + frame_name(i) + R"(","delay":)" + std::to_string(delays[i]) + "}");
  return R"({"error":false,"message":"","body":{"src":"https://img.example.net/)" + id +
         R"(_ugoira600x600.zip","originalSrc":"https://img.example.net/)" + id +
         R"(_ugoira1920x1080.zip","mime_type":"image/jpeg","frames":[)" + frames + "]}}";
}

// The file part of a create-message request: its bytes, and its name.
std::pair<std::string, std::string> attachment(const DiscordRequest& post) {
  // Needs a request that really has a file part, as no search here is checked. The boundary is
  // taken as everything after "boundary=" (9 characters), so it must be the last parameter and
  // unquoted.
  const std::string type = post.header("content-type");
  // The line break before the dashes belongs to the delimiter, not to the file; including it here
  // keeps two stray bytes off the end of the returned content.
  const std::string boundary = "\r\n--" + type.substr(type.find("boundary=") + 9);
  const auto name_at = post.body.find("filename=\"") + 10;
  const std::string name = post.body.substr(name_at, post.body.find('"', name_at) - name_at);
  // Searching from the file name skips the blank lines of earlier parts. The first one found ends
  // this part's headers, so blank lines within the binary content do no harm.
  const auto start = post.body.find("\r\n\r\n", name_at) + 4;
  return {post.body.substr(start, post.body.find(boundary, start) - start), name};
}

class Ugoira : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PrivateNetwork::problem.empty()) GTEST_SKIP() << "no private network namespace: " << PrivateNetwork::problem;
    std::vector<ZipEntry> entries;
    // The last field alternates, true for frames 0 and 2 and false for 1 and 3, so one zip has
    // entries of both kinds.
    for (int i = 0; i < frame_count; ++i) entries.push_back({frame_name(i), jpeg_file(draw_frame(96, 64, i)), i % 2 == 0});
    zip_ = zip_file(entries);
    pki_ = service_hosts_pki();
    discord_ = fake_discord_on_real_hosts(discord_address, pki_);
    const TlsFiles tls{pki_.cert_file, pki_.key_file};
    site_ = std::make_unique<HttpServer>(
        [](const RecordedRequest& r) {
          const std::string json = "application/json; charset=utf-8";
          if (r.target == "/artworks/130000001")
            return respond(200, page_with(R"({"illust":{"130000001":)" + ugoira_record("130000001") + "}}"));
          if (r.target == "/artworks/130000002")
            return respond(200, page_with(R"({"illust":{"130000002":)" + ugoira_record("130000002") + "}}"));
          // The prefix "/ajax/illust/" is 13 characters and the ids here have 9 digits, so
          // substr(13, 9) cuts "130000001" out of "/ajax/illust/130000001/ugoira_meta".
          if (r.target.starts_with("/ajax/illust/13000000") && r.target.ends_with("/ugoira_meta"))
            return respond(200, ugoira_meta(r.target.substr(13, 9)), {{"content-type", json}});
          return respond(404, "");
        },
        tls, site_address, 443);
    images_ = std::make_unique<HttpServer>(
        [this](const RecordedRequest& r) {
          if (r.target == "/130000001_ugoira600x600.zip") return respond(200, zip_);
          // The second work has a valid record and metadata, so its animation fails at the zip
          // itself and not earlier.
          if (r.target == "/130000002_ugoira600x600.zip") return respond(200, "not a zip");
          // Echoing the path lets a test tell from the posted bytes alone which image was fetched.
          return respond(200, "image " + r.target);
        },
        tls, image_address, 443);
  }

  // Sends one ".p" with `link` and waits for its post.
  DiscordRequest post_of(const std::string& link, std::vector<std::string> env) {
    // Meant for one call per test, since it returns the first post the fake has recorded on
    // channel 70. The message is dispatched after the bot has identified, when there is a session
    // to receive it. The checks are EXPECT because ASSERT cannot be used in a function that
    // returns a value; on a timeout the result is an empty request.
    bot_ = start_corvane(pki_, "tok3n", std::move(env));
    EXPECT_TRUE(identified(*discord_)) << bot_->err();
    discord_->dispatch("MESSAGE_CREATE", message_json("90", "70", ".p " + link));
    EXPECT_TRUE(discord_->wait_until([&] { return !discord_->requests("POST", "/api/v8/channels/70/messages").empty(); }, 30s))
        << bot_->out() << bot_->err();
    auto posts = discord_->requests("POST", "/api/v8/channels/70/messages");
    return posts.empty() ? DiscordRequest{} : posts.front();
  }

  std::vector<std::string> targets(const HttpServer& server) const {
    std::vector<std::string> seen;
    for (const auto& r : server.requests()) seen.push_back(r.target);
    return seen;
  }

  // Order matters here: members are destroyed in reverse, so the bot goes before the servers it
  // talks to, and zip_ outlives the image server whose handler reads it.
  std::string zip_;
  TestPki pki_;
  std::unique_ptr<FakeDiscord> discord_;
  std::unique_ptr<HttpServer> site_, images_;
  std::unique_ptr<ChildProcess> bot_;
};

TEST_F(Ugoira, WithTheSettingPostsOneAnimatedWebp) {
  const DiscordRequest post = post_of("https://www.pixiv.net/artworks/130000001", {"CORVANE_UGOIRA=webp"});
  const auto [bytes, name] = attachment(post);
  EXPECT_EQ(name, "130000001.webp");
  const auto animation = read_animation(bytes);
  // Must be an ASSERT, as the lines after it dereference the result.
  ASSERT_TRUE(animation) << bytes.substr(0, 64);
  EXPECT_EQ(animation->width, 96);
  EXPECT_EQ(animation->height, 64);
  EXPECT_EQ(animation->durations, (std::vector<int>{80, 100, 120, 40}));
  // The text and nonce of any post of this message, link and entry.
  EXPECT_NE(post.body.find(R"("enforce_nonce":true,"content":"<https://www.pixiv.net/artworks/130000001>","tts":false})"),
            std::string::npos) << post.body.substr(post.body.size() - 300);
  EXPECT_TRUE(bot_->wait_for([](const std::string& out, const std::string&) { return out.find("Sent 130000001\n") != std::string::npos; }, 10s));

  // The metadata asked as the record is asked; the zip fetched as an image is, and not the still.
  const auto site = site_->requests();
  // Exactly two: the artwork page first, then the metadata.
  ASSERT_EQ(site.size(), 2u);
  EXPECT_EQ(site[1].target, "/ajax/illust/130000001/ugoira_meta");
  EXPECT_EQ(site[1].header("accept"), "application/json");
  EXPECT_NE(site[1].header("user-agent").find("Mozilla/5.0"), std::string::npos);
  EXPECT_EQ(site[1].header("referer"), "https://www.pixiv.net/");
  EXPECT_EQ(targets(*images_), std::vector<std::string>{"/130000001_ugoira600x600.zip"});
  EXPECT_EQ(images_->requests().at(0).header("referer"), "https://www.pixiv.net/");
  EXPECT_EQ(bot_->err(), "");
}

TEST_F(Ugoira, UnsetPostsTheFirstFrameWithTodaysRequests) {
  const DiscordRequest post = post_of("https://www.pixiv.net/artworks/130000001", {});
  const auto [bytes, name] = attachment(post);
  // The name ends in .png though the address ends in .jpg, while the bytes arrive exactly as the
  // image host sent them.
  EXPECT_EQ(name, "130000001.png");
  EXPECT_EQ(bytes, "image /130000001_master1200.jpg");
  // The page alone: with the setting unset, the metadata is not asked for even though the record
  // says illustType 2.
  EXPECT_EQ(targets(*site_), std::vector<std::string>{"/artworks/130000001"});
  EXPECT_EQ(targets(*images_), std::vector<std::string>{"/130000001_master1200.jpg"});
}

TEST_F(Ugoira, AZipThatDoesNotReadGivesItsLineAndTheFirstFrame) {
  const DiscordRequest post = post_of("https://www.pixiv.net/artworks/130000002", {"CORVANE_UGOIRA=webp"});
  const auto [bytes, name] = attachment(post);
  EXPECT_EQ(name, "130000002.png");
  EXPECT_EQ(bytes, "image /130000002_master1200.jpg");
  // Written before the post, but read from another pipe than the fake's: waited for.
  const std::string line = "WARN  [corvane] Could not make the animation of https://www.pixiv.net/artworks/130000002: "
                           "the zip does not read";
  EXPECT_TRUE(bot_->wait_for([&](const std::string& out, const std::string&) { return out.find(line) != std::string::npos; },
                             10s)) << bot_->out();
  // The order is part of the check: the still is fetched after the zip has been tried, not
  // alongside it.
  EXPECT_EQ(targets(*images_), (std::vector<std::string>{"/130000002_ugoira600x600.zip", "/130000002_master1200.jpg"}));
}

// A command's attachment_size_limit bounds the animation: over it at both qualities, the still.
TEST_F(Ugoira, AnAnimationOverTheUploadLimitGivesWayToTheFirstFrame) {
  bot_ = start_corvane(pki_, "tok3n", {"CORVANE_UGOIRA=webp", "CORVANE_COMMANDS=1"});
  ASSERT_TRUE(identified(*discord_)) << bot_->err();
  // The limit of 100 bytes lies between the two outcomes: the animation exceeds it, while the
  // still, the text "image /130000001_master1200.jpg", takes 31 bytes and fits.
  discord_->dispatch("INTERACTION_CREATE",
                     R"({"type":2,"id":"8902","application_id":"1","channel_id":"71","token":"tok-8902",)"
                     R"("attachment_size_limit":100,"data":{"id":"5002","type":1,"name":"pixiv","options":[)"
                     R"({"type":3,"name":"links","value":"https://www.pixiv.net/artworks/130000001"}]}})");
  // Built from the interaction's application_id, 1, and its token: a command is answered through
  // its webhook, not by a post to the channel.
  const std::string followup = "/api/v8/webhooks/1/tok-8902";
  ASSERT_TRUE(discord_->wait_until([&] { return !discord_->requests("POST", followup).empty(); }, 30s))
      << bot_->out() << bot_->err();
  const auto [bytes, name] = attachment(discord_->requests("POST", followup).front());
  EXPECT_EQ(name, "130000001.png");
  EXPECT_EQ(bytes, "image /130000001_master1200.jpg");
  // The line is matched in two pieces around the animation's size, which depends on the encoder
  // and is left open.
  const std::string line = "WARN  [corvane] Could not make the animation of https://www.pixiv.net/artworks/130000001: "
                           "the animation takes ";
  const std::string limit = " bytes, more than the upload limit of 100 bytes\n";
  EXPECT_TRUE(bot_->wait_for([&](const std::string& out, const std::string&) {
    // The limit is searched for from where the first piece was found, so text earlier in the
    // output cannot satisfy it.
    const auto at = out.find(line);
    return at != std::string::npos && out.find(limit, at) != std::string::npos;
  }, 10s)) << bot_->out();
}

}  // namespace
}  // namespace corvane::test
