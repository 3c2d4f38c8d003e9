// The whole binary with works of several pages, originals, the link forms people write, and the
// notice in the channel: against the fake Discord and a fake artwork site whose works have pages.
#include "artwork_pages.h"
#include "corvane_process.h"
#include "private_network.h"
#include "repost/post_nonce.h"
#include "support/child_process.h"
#include "support/fake_discord.h"
#include "support/http_server.h"
#include "support/test_pki.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvane::test {
namespace {

using namespace std::chrono_literals;

const auto* const environment = ::testing::AddGlobalTestEnvironment(new PrivateNetwork(service_hosts()));

const std::string site = "https://www.pixiv.net";
const std::string images = "https://img.example.net";
constexpr unsigned upload_limit = 10u << 20;

// The file names of a multipart post, in order.
std::vector<std::string> file_names(const DiscordRequest& post) {
  std::vector<std::string> names;
  constexpr std::string_view mark = "filename=\"";
  for (auto at = post.body.find(mark); at != std::string::npos; at = post.body.find(mark, at)) {
    at += mark.size();
    names.push_back(post.body.substr(at, post.body.find('"', at) - at));
  }
  return names;
}

// A text as a JSON string's body.
std::string quoted(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c == '"' || c == '\\') (out += '\\') += c;
    else out += c;
  }
  return out;
}

std::string json_content(const std::string& content) { return R"("content":")" + quoted(content) + R"(")"; }

std::vector<std::string> names_of_pages(const std::string& key, unsigned first, unsigned count) {
  std::vector<std::string> names;
  for (unsigned n = first; n < first + count; ++n) names.push_back(key + "_p" + std::to_string(n) + ".png");
  return names;
}

class Pages : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PrivateNetwork::problem.empty()) GTEST_SKIP() << "no private network namespace: " << PrivateNetwork::problem;
    pki_ = service_hosts_pki();
    discord_ = fake_discord_on_real_hosts(discord_address, pki_);
    const TlsFiles tls{pki_.cert_file, pki_.key_file};
    site_ = std::make_unique<HttpServer>([](const RecordedRequest& r) { return page(r); }, tls, site_address, 443);
    images_ = std::make_unique<HttpServer>(
        [this](const RecordedRequest& r) {
          {
            std::lock_guard lock{mutex_};
            image_arrivals_.emplace(r.target, std::chrono::steady_clock::now());
          }
          return image(r);
        },
        tls, image_address, 443);
  }

  // When the image host was first asked for `target`.
  std::optional<std::chrono::steady_clock::time_point> image_arrival(const std::string& target) const {
    std::lock_guard lock{mutex_};
    auto it = image_arrivals_.find(target);
    return it == image_arrivals_.end() ? std::nullopt : std::optional(it->second);
  }

  static Reply json(std::string body) { return respond(200, std::move(body), {{"content-type", "application/json"}}); }

  static Reply page(const RecordedRequest& r) {
    auto regular = [](const std::string& key) { return [key](unsigned n) { return images + "/r/" + key + "_p" + std::to_string(n) + ".jpg"; }; };
    // 23 pages; their originals fit.
    if (r.target == "/artworks/500")
      return respond(200, page_with(R"({"illust":{"500":)" + work_json("500", 23, regular("500")(0), images + "/o/500_p0.png") + "}}"));
    if (r.target == "/ajax/illust/500/pages")
      return json(page_list_json(23, regular("500"), [](unsigned n) { return images + "/o/500_p" + std::to_string(n) + ".png"; }));
    // 3 pages whose originals are too large (declared, then read), then one that fits.
    if (r.target == "/artworks/501")
      return respond(200, page_with(R"({"illust":{"501":)" + work_json("501", 3, regular("501")(0), images + "/o/declared.png") + "}}"));
    if (r.target == "/ajax/illust/501/pages")
      return json(page_list_json(3, regular("501"), [](unsigned n) {
        return images + (n == 0 ? "/o/declared.png" : n == 1 ? "/o/endless.png" : "/o/501_p2.gif");
      }));
    // 2 pages, but the list is pixiv's error.
    if (r.target == "/artworks/502")
      return respond(200, page_with(R"({"illust":{"502":)" + work_json("502", 2, regular("502")(0), images + "/o/502_p0.png") + "}}"));
    if (r.target == "/ajax/illust/502/pages") return json(R"({"error":true,"message":"nope","body":[]})");
    // One page, its regular image too large as well.
    if (r.target == "/artworks/503")
      return respond(200, page_with(R"({"illust":{"503":)" + work_json("503", 1, images + "/o/declared.png", images + "/o/endless.png") + "}}"));
    if (r.target == "/artworks/505") return respond(200, page_with(R"({"illust":{"505":)" + record_json("505", "") + "}}"));
    if (r.target == "/artworks/403")
      return respond(403, "<html>challenge</html>", {{"cf-mitigated", "challenge"}, {"content-type", "text/html"}});
    if (r.target == "/artworks/120000002" || r.target == "/artworks/404")
      return respond(r.target == "/artworks/404" ? 404 : 200, "<!DOCTYPE html><html><head></head><body></body></html>");
    if (r.target == "/ajax/illust/120000002")
      return json(read_file(std::string(CORVANE_TEST_DATA_DIR) + "/api/logged_in_only.json"));
    if (r.target == "/artworks/1" || r.target == "/artworks/7") {
      const std::string key = r.target.substr(10);
      return respond(200, page_with(R"({"illust":{")" + key + "\":" + record_json(key, images + "/r/" + key + ".jpg") + "}}"));
    }
    return respond(404, "");
  }

  static Reply image(const RecordedRequest& r) {
    if (r.target == "/o/declared.png")  // says it is over the limit, then sends a byte
      return Reply{{status_line(200, {{"content-length", std::to_string(2 * upload_limit)}}) + "\r\nx"}, {}, Reply::Then::close};
    if (r.target == "/o/endless.png")  // no length: grows past the limit until the reader leaves
      return Reply{{status_line(200, {{"connection", "close"}}) + "\r\n", std::string(1u << 20, 'x')}, {}, Reply::Then::repeat_last};
    return respond(200, "image " + r.target);
  }

  void start_bot(std::vector<std::string> env = {}) {
    bot_ = start_corvane(pki_, "tok3n", std::move(env));
    ASSERT_TRUE(identified(*discord_)) << bot_->err();
  }

  bool logged(const std::string& text) {
    return bot_->wait_for([&](const std::string& out, const std::string&) { return out.find(text) != std::string::npos; },
                          20s);
  }

  // The targets the artwork site was asked for, in order.
  std::vector<std::string> site_targets() const {
    std::vector<std::string> targets;
    for (const auto& r : site_->requests()) targets.push_back(r.target);
    return targets;
  }

  TestPki pki_;
  mutable std::mutex mutex_;  // before the servers, which record into it
  std::map<std::string, std::chrono::steady_clock::time_point> image_arrivals_;
  std::unique_ptr<FakeDiscord> discord_;
  std::unique_ptr<HttpServer> site_, images_;
  std::unique_ptr<ChildProcess> bot_;
};

TEST_F(Pages, TwentyThreePagesAreTenTenAndThreeInPageOrder) {
  start_bot({"CORVANE_PAGES=23"});
  const std::string link = site + "/artworks/500";
  discord_->dispatch("MESSAGE_CREATE", message_json("600", "80", ".p " + link));
  ASSERT_TRUE(logged("Sent 500_p20 to 500_p22\n")) << bot_->out() << bot_->err();
  const std::string out = bot_->out();
  EXPECT_LT(out.find("Sent 500_p0 to 500_p9\n"), out.find("Sent 500_p10 to 500_p19\n"));
  EXPECT_LT(out.find("Sent 500_p10 to 500_p19\n"), out.find("Sent 500_p20 to 500_p22\n"));

  const auto posts = discord_->requests("POST", "/api/v8/channels/80/messages");
  ASSERT_EQ(posts.size(), 3u);
  const unsigned firsts[] = {0, 10, 20}, counts[] = {10, 10, 3};
  for (std::size_t m = 0; m < 3; ++m) {
    EXPECT_EQ(file_names(posts[m]), names_of_pages("500", firsts[m], counts[m])) << m;
    EXPECT_EQ(nonce_of(posts[m]), repost::post_nonce(600, 0, "500", firsts[m])) << m;
    EXPECT_NE(posts[m].body.find(json_content("<" + link + ">") + R"(,"tts":false})"), std::string::npos) << m;
    // Each file holds its own page's regular image.
    for (unsigned n = firsts[m]; n < firsts[m] + counts[m]; ++n)
      EXPECT_NE(posts[m].body.find("\r\n\r\nimage /r/500_p" + std::to_string(n) + ".jpg\r\n"), std::string::npos) << n;
  }
  // One message's images at a time: the next message's first is asked for once the post is out.
  for (std::size_t m = 1; m < 3; ++m) {
    const auto next = image_arrival("/r/500_p" + std::to_string(firsts[m]) + ".jpg");
    ASSERT_TRUE(next) << m;
    EXPECT_GT(*next, posts[m - 1].at) << m;
  }
  // The list is asked as the record is: the API's accept and user agent, the site's referer.
  const auto asked = site_->requests();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[1].target, "/ajax/illust/500/pages");
  EXPECT_EQ(asked[1].header("accept"), "application/json");
  EXPECT_EQ(asked[1].header("referer"), site + "/");
  EXPECT_NE(asked[1].header("user-agent").find("Mozilla/5.0"), std::string::npos);
  EXPECT_EQ(bot_->err(), "");
}

TEST_F(Pages, FewerPagesThanTheWorkSaySoAndAListThatFailsPostsTheFirstPage) {
  start_bot({"CORVANE_PAGES=12"});
  const std::string link = site + "/artworks/500", failing = site + "/artworks/502";
  discord_->dispatch("MESSAGE_CREATE", message_json("601", "81", ".p " + link + " " + failing));
  ASSERT_TRUE(logged("Sent 502\n")) << bot_->out() << bot_->err();
  const auto posts = discord_->requests("POST", "/api/v8/channels/81/messages");
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_EQ(file_names(posts[0]), names_of_pages("500", 0, 10));
  EXPECT_EQ(file_names(posts[1]), names_of_pages("500", 10, 2));
  EXPECT_NE(posts[0].body.find(json_content("<" + link + ">") + ","), std::string::npos);
  EXPECT_NE(posts[1].body.find(json_content("<" + link + "> (+11 more pages on pixiv)")), std::string::npos);
  // The work whose list failed: its record's own page, alone, and a warn line.
  EXPECT_EQ(file_names(posts[2]), std::vector<std::string>{"502.png"});
  EXPECT_NE(posts[2].body.find(json_content("<" + failing + "> (+1 more page on pixiv)")), std::string::npos);
  EXPECT_NE(bot_->out().find("WARN  [corvane] Could not list the pages of " + failing + ": pixiv's error: nope\n"),
            std::string::npos) << bot_->out();
}

TEST_F(Pages, UnsetTheFirstPageAloneAsBeforeAndNoPageList) {
  start_bot();
  const std::string link = site + "/artworks/500";
  discord_->dispatch("MESSAGE_CREATE", message_json("602", "82", ".p " + link));
  ASSERT_TRUE(discord_->wait_until([&] { return discord_->requests("PATCH", "/api/v8/channels/82/messages/602").size() == 2; }, 20s))
      << bot_->out() << bot_->err();
  std::vector<std::string> seen;
  for (const auto& r : discord_->requests())
    if (r.target.starts_with("/api/v8/channels/")) seen.push_back(r.method + " " + r.target);
  const std::vector<std::string> expected = {"POST /api/v8/channels/82/typing", "PATCH /api/v8/channels/82/messages/602",
                                             "POST /api/v8/channels/82/messages", "PATCH /api/v8/channels/82/messages/602"};
  EXPECT_EQ(seen, expected);
  const auto post = discord_->requests("POST", "/api/v8/channels/82/messages").at(0);
  EXPECT_EQ(file_names(post), std::vector<std::string>{"500.png"});
  EXPECT_NE(post.body.find(R"({"allowed_mentions":{"parse":[]},"nonce":")" + repost::post_nonce(602, 0, "500") +
                           R"(","enforce_nonce":true,)" + json_content("<" + link + ">") + R"(,"tts":false})"),
            std::string::npos) << post.body;
  EXPECT_EQ(site_targets(), std::vector<std::string>{"/artworks/500"});
  EXPECT_EQ(images_->requests().size(), 1u);
  EXPECT_TRUE(logged("INFO  [corvane] Sent 500\n")) << bot_->out();
}

TEST_F(Pages, ALostAnswerRepeatsThatMessageOnlyAndDiscordCreatesItOnce) {
  const std::string route = "/api/v8/channels/83/messages";
  discord_->answer("POST", route, RestAnswer{200, R"({"id":"1","channel_id":"83"})"});
  discord_->answer("POST", route, RestAnswer{.close_unanswered = true});
  start_bot({"CORVANE_PAGES=23"});
  discord_->dispatch("MESSAGE_CREATE", message_json("603", "83", ".p " + site + "/artworks/500"));
  ASSERT_TRUE(logged("Sent 500_p20 to 500_p22\n")) << bot_->out() << bot_->err();
  const auto posts = discord_->requests("POST", route);
  ASSERT_EQ(posts.size(), 4u);
  EXPECT_EQ(posts[2].body, posts[1].body);  // the second message again, on a fresh connection
  EXPECT_EQ(file_names(posts[3]), names_of_pages("500", 20, 3));
  const auto created = discord_->messages();
  ASSERT_EQ(created.size(), 2u);  // the first was a scripted answer, which creates none
  EXPECT_EQ(created[0].nonce, repost::post_nonce(603, 0, "500", 10));
  EXPECT_EQ(created[1].nonce, repost::post_nonce(603, 0, "500", 20));
  EXPECT_EQ(bot_->out().find("Failed to send"), std::string::npos) << bot_->out();
}

TEST_F(Pages, AnOriginalOverTheLimitGivesWayToTheRegularImage) {
  start_bot({"CORVANE_PAGES=3", "CORVANE_IMAGE_SIZE=original"});
  discord_->dispatch("MESSAGE_CREATE", message_json("604", "84", ".p " + site + "/artworks/501"));
  ASSERT_TRUE(logged("Sent 501_p0 to 501_p2\n")) << bot_->out() << bot_->err();
  const auto post = discord_->requests("POST", "/api/v8/channels/84/messages").at(0);
  EXPECT_EQ(file_names(post), (std::vector<std::string>{"501_p0.png", "501_p1.png", "501_p2.gif"}));
  for (const char* image : {"/r/501_p0.jpg", "/r/501_p1.jpg", "/o/501_p2.gif"})
    EXPECT_NE(post.body.find("\r\n\r\nimage " + std::string(image) + "\r\n"), std::string::npos) << image;
  std::vector<std::string> fetched;
  for (const auto& r : images_->requests()) fetched.push_back(r.target);
  EXPECT_EQ(fetched, (std::vector<std::string>{"/o/declared.png", "/r/501_p0.jpg", "/o/endless.png", "/r/501_p1.jpg",
                                               "/o/501_p2.gif"}));
  EXPECT_EQ(bot_->out().find("Not sent"), std::string::npos);
  EXPECT_EQ(bot_->err(), "");
}

TEST_F(Pages, LinksAsPeopleWriteThemAndOtherBotsCommandsLeftAlone) {
  start_bot();
  const std::vector<std::string> others = {".play https://www.youtube.com/watch?v=1", ".poll lunch?", ".p lunch?",
                                           ".p" + site + "/artworks/1", "see " + site + "/artworks/1"};
  for (const std::string& other : others)
    discord_->dispatch("MESSAGE_CREATE", message_json("700", "90", other));
  const std::string www = site + "/artworks/1", bare = "https://pixiv.net/artworks/1";
  discord_->dispatch("MESSAGE_CREATE", R"({"id":"701","channel_id":"91",)" +
                                           json_content(".p " + www + "\n<" + www + ">\t||" + bare + "||") + "}");
  ASSERT_TRUE(discord_->wait_until([&] { return discord_->requests("PATCH", "/api/v8/channels/91/messages/701").size() == 2; }, 20s))
      << bot_->out() << bot_->err();
  const auto posts = discord_->requests("POST", "/api/v8/channels/91/messages");
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_NE(posts[0].body.find(json_content("<" + www + ">")), std::string::npos);
  EXPECT_NE(posts[1].body.find(json_content("<" + www + ">")), std::string::npos);
  EXPECT_EQ(file_names(posts[2]), std::vector<std::string>{"SPOILER_1.png"});
  EXPECT_NE(posts[2].body.find(json_content("||<" + bare + ">||")), std::string::npos) << posts[2].body;
  // Each at the canonical address, on the www host.
  EXPECT_EQ(site_targets(), (std::vector<std::string>{"/artworks/1", "/artworks/1", "/artworks/1"}));
  for (const auto& r : site_->requests()) EXPECT_EQ(r.header("host"), "www.pixiv.net");
  // The messages that are no requests got nothing: no typing, no edit, no post, no line.
  for (const auto& r : discord_->requests()) EXPECT_EQ(r.target.find("/channels/90/"), std::string::npos) << r.target;
  EXPECT_EQ(bot_->out().find("700"), std::string::npos) << bot_->out();
}

// /pixiv's `pages` takes fewer than the setting, the interaction's upload limit stands for
// Discord's default, and the answer names what was left out.
TEST_F(Pages, ACommandTakesItsPagesAndItsUploadLimit) {
  start_bot({"CORVANE_COMMANDS=1", "CORVANE_PAGES=23", "CORVANE_IMAGE_SIZE=original", "CORVANE_NOTICES=1"});
  const std::string link = site + "/artworks/500";
  // 19 bytes: "image /o/500_pN.png" fits up to page 9; from page 10 on, neither image does.
  discord_->dispatch("INTERACTION_CREATE",
                     R"({"type":2,"id":"8901","application_id":"1","channel_id":"85","token":"tok-8901",)"
                     R"("attachment_size_limit":19,"data":{"id":"5002","type":1,"name":"pixiv","options":[)"
                     R"({"type":3,"name":"links","value":")" + link + R"("},{"type":4,"name":"pages","value":12}]}})");
  const std::string edit = "/api/v8/webhooks/1/tok-8901/messages/@original";
  ASSERT_TRUE(discord_->wait_until([&] { return !discord_->requests("PATCH", edit).empty(); }, 20s))
      << bot_->out() << bot_->err();
  const auto followups = discord_->requests("POST", "/api/v8/webhooks/1/tok-8901");
  ASSERT_EQ(followups.size(), 1u);
  EXPECT_EQ(file_names(followups[0]), names_of_pages("500", 0, 10));
  EXPECT_NE(followups[0].body.find("\r\n\r\nimage /o/500_p9.png\r\n"), std::string::npos);
  EXPECT_NE(discord_->requests("PATCH", edit)[0].body.find(
                json_content("10 images from 1 link\n<" + link + ">: the image is larger than Discord accepts")),
            std::string::npos) << discord_->requests("PATCH", edit)[0].body;
  EXPECT_TRUE(logged("WARN  [corvane] Not sent 500_p11: larger than the upload limit of 19 bytes\n")) << bot_->out();
  // Registered after READY, on its own road.
  EXPECT_TRUE(discord_->wait_until([&] {
    const std::string held = discord_->commands();
    return held.find(R"("name":"pages")") != std::string::npos && held.find(R"("max_value":23)") != std::string::npos;
  }, 20s)) << discord_->commands();
}

class Notices : public Pages {
 protected:
  // One link for each reason, in this order; the download that fails ends the handling.
  const std::vector<std::string> links = {site + "/artworks/120000002", site + "/artworks/404", site + "/artworks/403",
                                          site + "/artworks/503",       site + "/artworks/7",   site + "/artworks/505",
                                          site + "/artworks/1"};
  std::string request() const {
    std::string content = ".p";
    for (const auto& link : links) content += " " + link;
    return content;
  }
};

TEST_F(Notices, OneReplyNamesEachLinkThatShowedNothingAndWhereTheHandlingStopped) {
  discord_->answer("POST", "/api/v8/channels/92/messages", RestAnswer{403, R"({"code": 50013, "message": "Missing Permissions"})"});
  start_bot({"CORVANE_NOTICES=1", "CORVANE_IMAGE_SIZE=original"});
  discord_->dispatch("MESSAGE_CREATE", message_json("800", "92", request()));
  ASSERT_TRUE(logged("Sent the notice to message 800\n")) << bot_->out() << bot_->err();
  // The early end's line, as before, once the reply is out.
  EXPECT_TRUE(bot_->wait_for([](const std::string&, const std::string& err) { return err.find("800") != std::string::npos; }, 20s));
  const auto posts = discord_->requests("POST", "/api/v8/channels/92/messages");
  ASSERT_EQ(posts.size(), 2u);  // the refused post of artwork 7, then the reply
  EXPECT_TRUE(file_names(posts[1]).empty());
  const std::string text = "<" + links[0] + ">: shown only to logged-in pixiv users\n" +
                           "<" + links[1] + ">: not found on pixiv\n" +
                           "<" + links[2] + ">: pixiv refused the request; try again later\n" +
                           "<" + links[3] + ">: the image is larger than Discord accepts\n" +
                           "<" + links[4] + ">: Discord refused the post: Missing Permissions\n" +
                           "<" + links[5] + ">: the image could not be downloaded\n" +
                           "Stopped at <" + links[5] + ">; the links after it were not handled.";
  EXPECT_NE(posts[1].body.find(R"({"allowed_mentions":{"parse":[],"replied_user":false},)"
                               R"("message_reference":{"message_id":"800","fail_if_not_exists":false},"nonce":")" +
                               repost::post_nonce(800, SIZE_MAX, "") + R"(","enforce_nonce":true,)" + json_content(text) +
                               R"(,"tts":false})"),
            std::string::npos) << posts[1].body;
  EXPECT_NE(bot_->out().find("WARN  [corvane] Not sent 503: larger than the upload limit of 10485760 bytes\n"),
            std::string::npos) << bot_->out();
  EXPECT_EQ(discord_->requests("PATCH", "/api/v8/channels/92/messages/800").size(), 1u);
}

TEST_F(Notices, UnsetNoReply) {
  discord_->answer("POST", "/api/v8/channels/93/messages", RestAnswer{403, R"({"code": 50013, "message": "Missing Permissions"})"});
  start_bot({"CORVANE_IMAGE_SIZE=original"});
  discord_->dispatch("MESSAGE_CREATE", message_json("801", "93", request()));
  ASSERT_TRUE(bot_->wait_for([](const std::string&, const std::string& err) { return err.find("801") != std::string::npos; }, 20s))
      << bot_->out() << bot_->err();
  const auto posts = discord_->requests("POST", "/api/v8/channels/93/messages");
  ASSERT_EQ(posts.size(), 1u);  // the refused post of artwork 7 alone
  EXPECT_EQ(posts[0].body.find("message_reference"), std::string::npos);
  EXPECT_EQ(bot_->out().find("notice"), std::string::npos);
}

}  // namespace
}  // namespace corvane::test
