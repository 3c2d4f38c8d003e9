// Works for adults, as a user meets them: the bot logged in to pixiv with a session file, a fake
// pixiv that shows an R-18 work's images only to the right cookie (and refuses another with 401),
// and a fake Discord whose guild has age-restricted channels, threads, and channels it does not
// name. The fakes' request logs show where the cookie went, and that nothing of a work withheld
// from a place was downloaded.
#include "artwork_pages.h"
#include "corvane_process.h"
#include "private_network.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

namespace corvane::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* other_address = "127.0.0.4";
constexpr const char* good_cookie = "PHPSESSID=4711_g00d";

const auto* const environment = ::testing::AddGlobalTestEnvironment(new PrivateNetwork([] {
  auto hosts = service_hosts();
  hosts.emplace_back(other_address, "other.example.net");
  return hosts;
}()));

// The record of artwork N as pixiv's API gives it: R-18 for 18xx, all ages otherwise; without
// `with_urls`, its image addresses withheld.
std::string api_record(const std::string& n, bool with_urls) {
  const std::string x_restrict = n.starts_with("18") ? "1" : "0";
  const std::string url = "\"https://img.example.net/" + n + ".png\"";
  const std::string urls = with_urls ? R"({"mini":"m","thumb":"t","small":"s","regular":)" + url + R"(,"original":"o"})"
                                     : R"({"mini":null,"thumb":null,"small":null,"regular":null,"original":null})";
  return R"({"error":false,"message":"","body":{"id":")" + n + R"(","title":"t","xRestrict":)" + x_restrict +
         R"(,"urls":)" + urls + "}}";
}

// A guild with an age-restricted channel (902), another (901), and a thread in each.
constexpr const char* guild = R"({"id":"900","unavailable":false,"channels":[
    {"id":"901","type":0,"nsfw":false},{"id":"902","type":0,"nsfw":true}],
  "threads":[{"id":"911","type":11,"guild_id":"900","parent_id":"902"},
             {"id":"912","type":11,"guild_id":"900","parent_id":"901"}]})";

class AdultWorks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PrivateNetwork::problem.empty()) GTEST_SKIP() << "no private network namespace: " << PrivateNetwork::problem;
    pki_ = make_test_pki({"discord.com", "gateway.discord.gg", "www.pixiv.net", "img.example.net", "other.example.net"}, {});
    discord_ = fake_discord_on_real_hosts(discord_address, pki_);
    const TlsFiles tls{pki_.cert_file, pki_.key_file};
    site_ = std::make_unique<HttpServer>([](const RecordedRequest& r) { return pixiv(r); }, tls, site_address, 443);
    plain_site_ = std::make_unique<HttpServer>([](const RecordedRequest&) { return respond(200, "<html></html>"); },
                                               std::nullopt, site_address, 80);
    other_ = std::make_unique<HttpServer>([](const RecordedRequest&) { return respond(200, "<html></html>"); }, tls,
                                          other_address, 443);
    images_ = fake_image_host(pki_);
  }

  static Reply pixiv(const RecordedRequest& r) {
    const std::string cookie = r.header("cookie");
    if (!cookie.empty() && cookie != good_cookie) return respond(401, "");
    // Artwork pages hold no record; two of them send the request elsewhere first.
    if (r.target == "/artworks/1860")
      return respond(302, "", {{"location", "https://other.example.net/artworks/1860"}});
    if (r.target == "/artworks/1861") return respond(302, "", {{"location", "http://www.pixiv.net/artworks/1861"}});
    if (r.target.starts_with("/artworks/")) return respond(200, "<!DOCTYPE html><html><head></head></html>");
    const std::string n = r.target.substr(r.target.rfind('/') + 1);
    // pixiv shows an R-18 work's images to the logged-in alone.
    return respond(200, api_record(n, cookie == good_cookie || !n.starts_with("18")), {{"content-type", "application/json"}});
  }

  // The session file, readable by its owner alone.
  std::string session_file(const std::string& value) {
    char folder[] = "/tmp/corvane-e2e-session-XXXXXX";
    EXPECT_NE(::mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/pixiv-session";
    std::ofstream(path) << value << "\n";
    ::chmod(path.c_str(), 0400);
    return path;
  }

  void start_bot(std::vector<std::string> env) {
    bot_ = start_corvane(pki_, "tok3n", std::move(env));
    ASSERT_TRUE(identified(*discord_)) << bot_->err();
    discord_->dispatch("GUILD_CREATE", guild);
  }

  // Sends ".p LINK" as message `id` in `channel` and waits for the line that ends its link.
  void request(const std::string& id, const std::string& channel, const std::string& n, const std::string& line) {
    discord_->dispatch("MESSAGE_CREATE", message_json(id, channel, ".p https://www.pixiv.net/artworks/" + n));
    EXPECT_TRUE(bot_->wait_for([&](const std::string& out, const std::string&) { return out.find(line) != std::string::npos; },
                               20s))
        << line << "\n" << bot_->out() << bot_->err();
  }

  std::size_t posts_to(const std::string& channel) const {
    return discord_->requests("POST", "/api/v8/channels/" + channel + "/messages").size();
  }
  bool downloaded(const std::string& n) const {
    for (const auto& r : images_->requests())
      if (r.target == "/" + n + ".png") return true;
    return false;
  }
  static std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }

  TestPki pki_;
  std::unique_ptr<FakeDiscord> discord_;
  std::unique_ptr<HttpServer> site_, plain_site_, other_, images_;
  std::unique_ptr<ChildProcess> bot_;
};

const std::string withheld = " is for adults only: not shown outside age-restricted channels: https://www.pixiv.net/artworks/";

TEST_F(AdultWorks, AnR18WorkIsPostedOnlyInAnAgeRestrictedPlace) {
  start_bot({"CORVANE_PIXIV_SESSION_FILE=" + session_file("4711_g00d")});
  // A DM, and a channel the bot cannot see: asked once each, and neither is age-restricted.
  discord_->answer("GET", "/api/v8/channels/40", {200, R"({"id":"40","type":1})"});
  discord_->answer("GET", "/api/v8/channels/30", {403, R"({"code":50001,"message":"Missing Access"})"});

  request("1", "902", "1801", "Sent 1801\n");  // the age-restricted channel
  request("2", "911", "1802", "Sent 1802\n");  // a thread of it
  request("3", "901", "1803", "Artwork 1803" + withheld + "1803\n");
  request("4", "912", "1804", "Artwork 1804" + withheld + "1804\n");  // a thread of the other
  request("5", "40", "1805", "Artwork 1805" + withheld + "1805\n");
  request("6", "30", "1806", "Artwork 1806" + withheld + "1806\n");
  request("7", "901", "500", "Sent 500\n");  // all ages: everywhere, as before
  // The age-restricted flag cleared: the gate is shut for the next request at once.
  discord_->dispatch("CHANNEL_UPDATE", R"({"id":"902","type":0,"guild_id":"900","nsfw":false})");
  request("8", "902", "1807", "Artwork 1807" + withheld + "1807\n");

  EXPECT_EQ(posts_to("902"), 1u);
  EXPECT_EQ(posts_to("911"), 1u);
  EXPECT_EQ(posts_to("901"), 1u);
  for (const char* channel : {"912", "40", "30"}) EXPECT_EQ(posts_to(channel), 0u) << channel;
  EXPECT_TRUE(downloaded("1801") && downloaded("1802") && downloaded("500"));
  for (const char* n : {"1803", "1804", "1805", "1806", "1807"}) EXPECT_FALSE(downloaded(n)) << n;
  // Only the channels no event named were asked for, each once.
  std::vector<std::string> asked;
  for (const auto& r : discord_->requests())
    if (r.method == "GET" && r.target.starts_with("/api/v8/channels/")) asked.push_back(r.target);
  EXPECT_EQ(asked, (std::vector<std::string>{"/api/v8/channels/40", "/api/v8/channels/30"}));
}

// The slash command /pixiv with `link`, in the channel that `channel` (a channel object) describes.
std::string slash_command(const std::string& id, const std::string& channel, const std::string& link) {
  const std::string channel_id = channel.substr(channel.find(R"("id":")") + 6, 2);
  return R"({"type":2,"id":")" + id + R"(","application_id":"1","channel_id":")" + channel_id + R"(","token":"tok-)" + id +
         R"(","channel":)" + channel + R"(,"data":{"id":"5002","type":1,"name":"pixiv","options":[{"type":3,"name":"links",)"
         R"("value":")" + link + R"("}]}})";
}

TEST_F(AdultWorks, ACommandIsJudgedByTheChannelItsInteractionNames) {
  start_bot({"CORVANE_PIXIV_SESSION_FILE=" + session_file("4711_g00d"), "CORVANE_COMMANDS=1"});
  // A thread the map does not hold, of the age-restricted channel; then a plain channel.
  discord_->dispatch("INTERACTION_CREATE", slash_command("8801", R"({"id":"77","type":11,"parent_id":"902","guild_id":"900"})",
                                                         "https://www.pixiv.net/artworks/1801"));
  EXPECT_TRUE(bot_->wait_for([](const std::string& out, const std::string&) { return out.find("Sent 1801\n") != std::string::npos; }, 20s))
      << bot_->out() << bot_->err();
  discord_->dispatch("INTERACTION_CREATE", slash_command("8802", R"({"id":"78","type":0,"nsfw":false,"guild_id":"900"})",
                                                         "https://www.pixiv.net/artworks/1802"));
  const std::string line = "Artwork 1802" + withheld + "1802\n";
  EXPECT_TRUE(bot_->wait_for([&](const std::string& out, const std::string&) { return out.find(line) != std::string::npos; }, 20s))
      << bot_->out() << bot_->err();
  EXPECT_EQ(discord_->requests("POST", "/api/v8/webhooks/1/tok-8801").size(), 1u);
  EXPECT_EQ(discord_->requests("POST", "/api/v8/webhooks/1/tok-8802").size(), 0u);
  EXPECT_FALSE(downloaded("1802"));
  for (const auto& r : discord_->requests()) EXPECT_FALSE(r.method == "GET" && r.target.starts_with("/api/v8/channels/")) << r.target;
}

TEST_F(AdultWorks, WithNoticesTheReplyGivesTheReason) {
  start_bot({"CORVANE_PIXIV_SESSION_FILE=" + session_file("4711_g00d"), "CORVANE_NOTICES=1"});
  request("1", "901", "1801", "Sent the notice to message 1\n");
  const auto created = discord_->messages();
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].content,
            "<https://www.pixiv.net/artworks/1801>: for adults only: not shown outside age-restricted channels");
  EXPECT_FALSE(downloaded("1801"));
}

TEST_F(AdultWorks, TheCookieGoesToPixivsOwnHostAloneOverHttps) {
  start_bot({"CORVANE_PIXIV_SESSION_FILE=" + session_file("4711_g00d")});
  request("1", "902", "1801", "Sent 1801\n");
  // Pages that a redirect sends elsewhere, to another host or to plain http on pixiv's own: the
  // hop goes without the cookie, and the API request after it, to pixiv's host, with it.
  request("2", "902", "1860", "Sent 1860\n");
  request("3", "902", "1861", "Sent 1861\n");

  const auto site_requests = site_->requests();
  EXPECT_EQ(site_requests.size(), 6u);  // each page, then its API
  for (const auto& r : site_requests) EXPECT_EQ(r.header("cookie"), good_cookie) << r.raw;
  for (const auto* server : {images_.get(), other_.get(), plain_site_.get()}) {
    EXPECT_FALSE(server->requests().empty());
    for (const auto& r : server->requests()) EXPECT_EQ(r.header("cookie"), "") << r.raw;
  }
  EXPECT_EQ(bot_->out().find("4711_g00d"), std::string::npos);
}

TEST_F(AdultWorks, ARefusedSessionIsToldOnceAndLaterRequestsGoWithoutIt) {
  start_bot({"CORVANE_PIXIV_SESSION_FILE=" + session_file("expired")});
  request("1", "902", "500", "Sent 500\n");
  const std::size_t first = site_->requests().size();
  request("2", "902", "501", "Sent 501\n");
  request("3", "902", "1801", "Artwork 1801 is shown only to logged-in visitors: https://www.pixiv.net/artworks/1801\n");
  EXPECT_EQ(count(bot_->out(), "The pixiv session was refused; going on without it"), 1u) << bot_->out();
  const auto requests = site_->requests();
  ASSERT_GT(requests.size(), first);
  for (std::size_t i = first; i < requests.size(); ++i) EXPECT_EQ(requests[i].header("cookie"), "") << requests[i].raw;
  EXPECT_EQ(bot_->out().find("expired"), std::string::npos);
}

TEST_F(AdultWorks, WithoutTheSettingNoCookieAndNoChannelLookup) {
  start_bot({});
  request("1", "40", "500", "Sent 500\n");
  request("2", "902", "1801", "Artwork 1801 is shown only to logged-in visitors: https://www.pixiv.net/artworks/1801\n");
  for (const auto& r : site_->requests()) EXPECT_EQ(r.header("cookie"), "") << r.raw;
  for (const auto& r : discord_->requests()) EXPECT_FALSE(r.method == "GET" && r.target.starts_with("/api/v8/channels/")) << r.target;
  EXPECT_EQ(site_->requests().size(), 4u);  // each page, then its API
}

TEST_F(AdultWorks, ABadSessionFileEndsTheStartNamingTheSettingOnly) {
  const std::string path = session_file("s3cret_v4lue");
  ::chmod(path.c_str(), 0644);
  bot_ = start_corvane(pki_, "tok3n", {"CORVANE_PIXIV_SESSION_FILE=" + path});
  EXPECT_EQ(bot_->wait_exit(10s), 2);  // a bad setting
  EXPECT_NE(bot_->err().find("Invalid CORVANE_PIXIV_SESSION_FILE"), std::string::npos) << bot_->err();
  EXPECT_EQ(bot_->err().find("s3cret"), std::string::npos) << bot_->err();
  EXPECT_EQ(discord_->requests().size(), 0u);
}

}  // namespace
}  // namespace corvane::test
