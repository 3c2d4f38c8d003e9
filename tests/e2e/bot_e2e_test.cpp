// The real corvane binary, as a user runs it, against a fake Discord and a fake artwork site that
// speak TLS on the real host names inside a private network namespace.
#include "artwork_pages.h"
#include "corvane_process.h"
#include "private_network.h"
#include "support/child_process.h"
#include "support/fake_discord.h"
#include "support/http_server.h"
#include "support/test_pki.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>

namespace corvane::test {
namespace {

using namespace std::chrono_literals;

const auto* const environment = ::testing::AddGlobalTestEnvironment(new PrivateNetwork(service_hosts()));

class Bot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PrivateNetwork::problem.empty()) GTEST_SKIP() << "no private network namespace: " << PrivateNetwork::problem;
    pki_ = service_hosts_pki();
    discord_ = fake_discord_on_real_hosts(discord_address, pki_);
    const TlsFiles tls{pki_.cert_file, pki_.key_file};
    site_ = std::make_unique<HttpServer>([this](const RecordedRequest& r) { return page(r); }, tls,
                                         site_address, 443);
    images_ = fake_image_host(pki_);
  }

  void start_bot(const std::string& token = "tok3n", std::vector<std::string> env = {}) {
    bot_ = start_corvane(pki_, token, std::move(env));
  }

  bool logged_in() { return identified(*discord_); }

  // The REST requests to the messages and typing routes, as "METHOD target".
  std::vector<std::string> channel_requests() const {
    std::vector<std::string> seen;
    for (const auto& r : discord_->requests())
      if (r.target.starts_with("/api/v8/channels/")) seen.push_back(r.method + " " + r.target);
    return seen;
  }

  Reply page(const RecordedRequest& r) {
    {
      std::lock_guard lock{mutex_};
      arrivals_.emplace_back(r.target, std::chrono::steady_clock::now());
    }
    // pixiv asks the bot to slow down, for a second or for two minutes.
    if (r.target == "/artworks/429001") return respond(429, "", {{"retry-after", "1"}});
    if (r.target == "/artworks/429120") return respond(429, "", {{"retry-after", "120"}});
    // Artworks whose pages lack the preload element: the site's JSON API has their records.
    if (r.target == "/artworks/120000001" || r.target == "/en/artworks/120000002")
      return respond(200, "<!DOCTYPE html><html><head><title>pixiv</title></head><body><div id=root></div></body></html>");
    if (r.target == "/ajax/illust/120000001")
      return respond(200, R"({"error":false,"message":"","body":)" + record_json("120000001", "https://img.example.net/api.png") + "}",
                     {{"content-type", "application/json; charset=utf-8"}});
    if (r.target == "/ajax/illust/120000002")
      return respond(200, read_file(std::string(CORVANE_TEST_DATA_DIR) + "/api/logged_in_only.json"),
                     {{"content-type", "application/json; charset=utf-8"}});
    if (r.target == "/artworks/102580488") return respond(200, fixture("small.html"), {{"content-type", "text/html; charset=UTF-8"}});
    if (r.target == "/artworks/2") return respond(404, "<html><body>Not found</body></html>");
    if (r.target == "/en/artworks/3")
      return respond(200, page_with(R"({"illust":{"9":)" + record_json("90", "https://img.example.net/9.png") +
                                    R"(,"10":)" + record_json("100", "https://img.example.net/10.png") + "}}"));
    if (r.target == "/artworks/4")
      return respond(200, page_with(R"({"illust":{"1":)" + record_json("1", "https://img.example.net/1.png") +
                                    R"(,"2":)" + record_json("2", "") + "}}"));
    if (r.target == "/artworks/6") return Reply{{}, {}, Reply::Then::go_silent};  // never answers
    if (r.target.starts_with("/artworks/7")) {  // six entries; the link may carry more after the number
      std::string illust;
      for (int n = 1; n <= 6; ++n)
        illust += (n > 1 ? "," : "") + ('"' + std::to_string(n) + "\":") +
                  record_json(std::to_string(n), "https://img.example.net/" + std::to_string(n) + ".png");
      return respond(200, page_with(R"({"illust":{)" + illust + "}}"));
    }
    return respond(200, page_with("{}"));
  }

  // Waits until the bot's standard output holds `text`.
  bool logged(const std::string& text) {
    return bot_->wait_for([&](const std::string& out, const std::string&) { return out.find(text) != std::string::npos; },
                          20s);
  }

  // When the site received a request for `target` (the first), if it did.
  std::optional<std::chrono::steady_clock::time_point> arrival(const std::string& target) const {
    std::lock_guard lock{mutex_};
    for (const auto& [seen, at] : arrivals_)
      if (seen == target) return at;
    return std::nullopt;
  }

  TestPki pki_;
  // The site's requests by target and time; before the site, which records them.
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> arrivals_;
  std::unique_ptr<FakeDiscord> discord_;
  std::unique_ptr<HttpServer> site_, images_;
  std::unique_ptr<ChildProcess> bot_;
};

TEST_F(Bot, LogsInSilentlyAndRepostsTheArtworkOfARequest) {
  start_bot("  tok3n \n");
  ASSERT_TRUE(logged_in()) << bot_->err();
  const auto identify = discord_->received().front().text;
  EXPECT_NE(identify.find(R"("token":"Bot tok3n")"), std::string::npos) << identify;
  EXPECT_NE(identify.find(R"("intents":32509)"), std::string::npos) << identify;

  discord_->dispatch("MESSAGE_CREATE", message_json("77", "66", "hello"));
  discord_->dispatch("MESSAGE_CREATE",
                     message_json("78", "66", ".p https://www.pixiv.net/artworks/102580488 notalink"));
  ASSERT_TRUE(discord_->wait_until([&] { return channel_requests().size() >= 4; }, 20s))
      << bot_->err() << bot_->out() << ::testing::PrintToString(channel_requests());

  // The typing indicator and the first edit start together, so either may reach Discord first.
  auto got = channel_requests();
  std::sort(got.begin(), got.begin() + 2);
  const std::vector<std::string> expected = {
      "PATCH /api/v8/channels/66/messages/78", "POST /api/v8/channels/66/typing",
      "POST /api/v8/channels/66/messages", "PATCH /api/v8/channels/66/messages/78"};
  EXPECT_EQ(got, expected);

  const auto posts = discord_->requests("POST", "/api/v8/channels/66/messages");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_NE(posts[0].body.find(R"(filename="102580488.png")"), std::string::npos);
  EXPECT_NE(posts[0].body.find("image /resize/1200x1200/2023/02/01/21/00/13/102580488_0.jpg"), std::string::npos);
  // The nonce names the post: message 78, its first link, entry 102580488.
  EXPECT_NE(posts[0].body.find(R"({"allowed_mentions":{"parse":[]},"nonce":"16021855066848813617","enforce_nonce":true,)"
                               R"("content":"<https://www.pixiv.net/artworks/102580488>","tts":false})"),
            std::string::npos) << posts[0].body;
  EXPECT_EQ(discord_->requests("PATCH", "/api/v8/channels/66/messages/78").at(0).body, R"({"flags":4})");

  const auto site_requests = site_->requests();
  ASSERT_EQ(site_requests.size(), 1u);
  EXPECT_EQ(site_requests[0].raw,
            "GET /artworks/102580488 HTTP/1.1\r\naccept: */*\r\nreferer: https://www.pixiv.net/\r\n"
            "host: www.pixiv.net\r\n\r\n");
  EXPECT_EQ(images_->requests().at(0).header("referer"), "https://www.pixiv.net/");

  // One info line with the record's rendering, then the post's.
  ASSERT_TRUE(bot_->wait_for([](const std::string& out, const std::string&) {
    return out.find("Sent 102580488\n") != std::string::npos;
  }, 10s)) << bot_->out();
  const std::string out = bot_->out();
  std::string rendering = fixture("small.expected");
  rendering.pop_back();
  const std::string record_line = " INFO  [corvane] " + rendering + "\n";
  const auto record_at = out.find(record_line);
  ASSERT_NE(record_at, std::string::npos) << out;
  // The timestamp ("2021-02-14 09:05:03,042 ") opens each of the two lines.
  EXPECT_EQ(record_at, 23u);
  EXPECT_EQ(out.substr(record_at + record_line.size() + 24), "INFO  [corvane] Sent 102580488\n");
  EXPECT_EQ(bot_->err(), "");
}

// Under zstd-stream the connect URL asks for the stream, and the request comes through it.
TEST_F(Bot, UnderAZstdStreamTheRequestComesThroughCompressed) {
  start_bot("tok3n", {"CORVANE_GATEWAY_COMPRESSION=zstd-stream"});
  ASSERT_TRUE(logged_in()) << bot_->err();
  EXPECT_EQ(discord_->gateway_targets().at(0), "/?v=8&compress=zstd-stream");
  EXPECT_NE(discord_->received().front().text.find(R"("compress":false)"), std::string::npos);
  discord_->dispatch("MESSAGE_CREATE", message_json("78", "66", ".p https://www.pixiv.net/artworks/102580488"));
  ASSERT_TRUE(logged("Sent 102580488\n")) << bot_->err() << bot_->out();
  EXPECT_EQ(discord_->requests("POST", "/api/v8/channels/66/messages").size(), 1u);
  EXPECT_EQ(discord_->connections(), 1);
  EXPECT_EQ(bot_->err(), "");
}

TEST_F(Bot, WarnsAndSkipsBadPagesAndStopsAMessageAtAFailedDownload) {
  start_bot();
  ASSERT_TRUE(logged_in()) << bot_->err();
  discord_->dispatch("MESSAGE_CREATE",
                     message_json("80", "67",
                                  ".p https://www.pixiv.net/artworks/2 https://www.pixiv.net/en/artworks/3 "
                                  "https://www.pixiv.net/artworks/4 https://www.pixiv.net/artworks/102580488"));
  // Standard output and standard error come through pipes of their own: wait for both.
  ASSERT_TRUE(bot_->wait_for([](const std::string& out, const std::string& err) {
    return !err.empty() && out.find("Sent 1\n") != std::string::npos;
  }, 20s)) << bot_->out() << bot_->err();
  const std::string out = bot_->out();
  EXPECT_NE(out.find("WARN  [corvane] Could not find presentation element in https://www.pixiv.net/artworks/2\n"),
            std::string::npos) << out;
  // "10" sorts before "9"; the record's id is shown, the entry key names the file.
  const auto sent10 = out.find("Sent 10\n"), sent9 = out.find("Sent 9\n"), sent1 = out.find("Sent 1\n");
  EXPECT_NE(sent10, std::string::npos);
  EXPECT_LT(sent10, sent9);
  EXPECT_LT(sent9, sent1);
  EXPECT_NE(out.find("id: \"100\""), std::string::npos);
  const auto posts = discord_->requests("POST", "/api/v8/channels/67/messages");
  ASSERT_EQ(posts.size(), 3u);
  EXPECT_NE(posts[0].body.find(R"(filename="10.png")"), std::string::npos);

  // The empty image URL of entry "2" ends the handling: no further post, no second suppression.
  EXPECT_NE(bot_->err().find("80"), std::string::npos) << bot_->err();
  EXPECT_EQ(discord_->requests("PATCH", "/api/v8/channels/67/messages/80").size(), 1u);
  EXPECT_EQ(site_->requests().size(), 4u);  // the page of artwork 2 lacks the element: its API was asked

  // The process and its connection go on.
  discord_->dispatch("MESSAGE_CREATE", message_json("81", "67", ".p https://www.pixiv.net/artworks/"));
  EXPECT_TRUE(discord_->wait_until(
      [&] { return discord_->requests("PATCH", "/api/v8/channels/67/messages/81").size() == 2; }, 20s));
}

TEST_F(Bot, RefusedEditsAndPostsAreWarnedAndTheHandlingGoesOn) {
  const RestAnswer refused{403, R"({"code": 50013, "message": "Missing Permissions"})"};
  discord_->answer("PATCH", "/api/v8/channels/68/messages/90", refused);
  discord_->answer("PATCH", "/api/v8/channels/68/messages/90", refused);
  discord_->answer("POST", "/api/v8/channels/68/messages", refused);
  start_bot();
  ASSERT_TRUE(logged_in()) << bot_->err();
  discord_->dispatch("MESSAGE_CREATE", message_json("90", "68", ".p https://www.pixiv.net/en/artworks/3"));
  ASSERT_TRUE(bot_->wait_for([](const std::string& out, const std::string&) {
    return out.find("Sent 9\n") != std::string::npos && out.rfind("Failed to remove embeds") > out.find("Sent 9");
  }, 20s)) << bot_->out() << bot_->err();
  const std::string out = bot_->out();
  const std::string refused_line = "WARN  [corvane] Failed to remove embeds: Missing Permissions\n";
  EXPECT_NE(out.find(refused_line), out.rfind(refused_line));  // once before the posts, once after
  EXPECT_NE(out.find("WARN  [corvane] Failed to send 10:Missing Permissions\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Sent 10\n"), std::string::npos) << out;  // refused, so never sent
  // The refused post is not repeated, and the next entry is posted.
  EXPECT_EQ(discord_->requests("POST", "/api/v8/channels/68/messages").size(), 2u);
  EXPECT_EQ(bot_->err(), "");
}

TEST_F(Bot, HandlesRequestsAtTheSameTime) {
  start_bot();
  ASSERT_TRUE(logged_in()) << bot_->err();
  discord_->dispatch("MESSAGE_CREATE", message_json("91", "69", ".p https://www.pixiv.net/artworks/6"));
  // The site's requests wake no waiter: poll them.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  auto page_requested = [&] {
    for (const auto& r : site_->requests())
      if (r.target == "/artworks/6") return true;
    return false;
  };
  while (!page_requested() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(page_requested());
  // The first request waits for a page that never comes; the second is handled meanwhile.
  discord_->dispatch("MESSAGE_CREATE", message_json("92", "69", ".p https://www.pixiv.net/en/artworks/3"));
  EXPECT_TRUE(discord_->wait_until(
      [&] { return discord_->requests("PATCH", "/api/v8/channels/69/messages/92").size() == 2; }, 20s));
  EXPECT_EQ(discord_->requests("POST", "/api/v8/channels/69/messages").size(), 2u);
  EXPECT_EQ(discord_->requests("PATCH", "/api/v8/channels/69/messages/91").size(), 1u);
}

// What Discord refuses for good ends the process with a status that tells the service manager not
// to start it again; a refusal that a later try may not meet ends it as before.
TEST_F(Bot, RefusalsThatNoRestartMendsHaveStatusesOfTheirOwn) {
  struct Case {
    std::string name;
    std::optional<RestAnswer> gateway_request;  // else the gateway closes after the identify
    std::uint16_t close_code;
    int status;
    std::string err;  // all of standard error, or with the gateway request a part of it
  } cases[] = {
      {"token at login", std::nullopt, 4004, 3,
       "Error: Sent invalid authentication\n\nCaused by:\n    Sent invalid authentication\n"},
      {"intents", std::nullopt, 4014, 4,
       "Error: Disallowed gateway intents were provided\n\nCaused by:\n    .p requests will arrive empty: switch "
       "on the Message Content intent in the developer portal (Bot page)\n"},
      {"token at the first request", RestAnswer{401, R"({"message": "401: Unauthorized", "code": 0})"}, 0, 3,
       "Error creating client: GET https://discord.com/api/v8/gateway answered 401: 401: Unauthorized"},
      {"gateway request", RestAnswer{502, "bad gateway"}, 0, 101, "Error creating client: "},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    bot_.reset();
    discord_.reset();  // before the next one takes its address
    discord_ = fake_discord_on_real_hosts(discord_address, pki_);
    if (c.gateway_request) discord_->answer("GET", "/api/v8/gateway", *c.gateway_request);
    start_bot();
    if (!c.gateway_request) {
      ASSERT_TRUE(logged_in()) << bot_->err();
      discord_->close(c.close_code);
    }
    EXPECT_EQ(bot_->wait_exit(20s), c.status);
    if (c.gateway_request)
      EXPECT_NE(bot_->err().find(c.err), std::string::npos) << bot_->err();
    else
      EXPECT_EQ(bot_->err(), c.err);
    EXPECT_EQ(bot_->out(), "");
    EXPECT_EQ(discord_->connections(), c.gateway_request ? 0 : 1);  // never tried again
  }
}

TEST_F(Bot, PostsNotifyNoOneAndARateLimitedPostIsRepeatedInOrder) {
  const std::string route = "/api/v8/channels/70/messages";
  for (int i = 0; i < 5; ++i) discord_->answer("POST", route, RestAnswer{200, R"({"id":"1","channel_id":"70"})"});
  discord_->answer("POST", route,
                   RestAnswer{429, R"({"message": "You are being rate limited.", "retry_after": 0.3, "global": false})"});
  start_bot();
  ASSERT_TRUE(logged_in()) << bot_->err();
  // The link word runs on into a mention of everyone.
  discord_->dispatch("MESSAGE_CREATE", R"({"id":"93","channel_id":"70","content":".p https://www.pixiv.net/artworks/7)@everyone","author":{"id":"5","username":"u"}})");
  ASSERT_TRUE(bot_->wait_for([](const std::string& out, const std::string&) {
    return out.find("Sent 6\n") != std::string::npos;
  }, 20s)) << bot_->out() << bot_->err();

  const std::string out = bot_->out();
  std::size_t at = 0;
  for (int n = 1; n <= 6; ++n) {
    const auto sent = out.find("Sent " + std::to_string(n) + "\n", at);
    ASSERT_NE(sent, std::string::npos) << n << out;
    at = sent;
  }
  EXPECT_EQ(out.find("Failed to send"), std::string::npos) << out;
  const auto posts = discord_->requests("POST", route);
  ASSERT_EQ(posts.size(), 7u);
  const std::vector<int> files = {1, 2, 3, 4, 5, 6, 6};
  for (std::size_t i = 0; i < posts.size(); ++i) {
    EXPECT_NE(posts[i].body.find("filename=\"" + std::to_string(files[i]) + ".png\""), std::string::npos) << i;
    EXPECT_NE(posts[i].body.find(R"({"allowed_mentions":{"parse":[]},"nonce":")" + nonce_of(posts[i]) +
                                 R"(","enforce_nonce":true,"content":"<https://www.pixiv.net/artworks/7)@everyone>","tts":false})"),
              std::string::npos) << posts[i].body;
  }
  EXPECT_GE(posts[6].at - posts[5].at, 300ms);
  EXPECT_EQ(nonce_of(posts[6]), nonce_of(posts[5]));  // the repeat is the same post
  EXPECT_NE(nonce_of(posts[5]), nonce_of(posts[4]));
  EXPECT_EQ(bot_->err(), "");
}

TEST_F(Bot, ArtworksOfPagesWithoutThePreloadElementComeFromTheApi) {
  start_bot();
  ASSERT_TRUE(logged_in()) << bot_->err();
  discord_->dispatch("MESSAGE_CREATE",
                     message_json("95", "70",
                                  ".p https://www.pixiv.net/artworks/120000001/../../ajax?p=1 "
                                  "https://www.pixiv.net/en/artworks/120000002"));
  ASSERT_TRUE(discord_->wait_until(
      [&] { return discord_->requests("PATCH", "/api/v8/channels/70/messages/95").size() == 2; }, 20s))
      << bot_->err() << bot_->out();

  const auto posts = discord_->requests("POST", "/api/v8/channels/70/messages");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_NE(posts[0].body.find(R"(filename="120000001.png")"), std::string::npos);
  EXPECT_NE(posts[0].body.find("image /api.png"), std::string::npos);
  EXPECT_NE(posts[0].body.find(R"("content":"<https://www.pixiv.net/artworks/120000001/../../ajax?p=1>")"),
            std::string::npos) << posts[0].body;

  // The canonical page, then the API with its own accept and a browser's user-agent.
  const auto requests = site_->requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].target, "/artworks/120000001");
  EXPECT_EQ(requests[1].target, "/ajax/illust/120000001");
  EXPECT_EQ(requests[1].header("accept"), "application/json");
  EXPECT_EQ(requests[1].header("referer"), "https://www.pixiv.net/");
  EXPECT_EQ(requests[1].header("user-agent").rfind("Mozilla/5.0 (", 0), 0u) << requests[1].raw;
  EXPECT_EQ(requests[2].target, "/en/artworks/120000002");
  EXPECT_EQ(requests[3].target, "/ajax/illust/120000002");
  EXPECT_EQ(images_->requests().at(0).header("accept"), "*/*");
  EXPECT_EQ(images_->requests().at(0).header("user-agent"), "");

  ASSERT_TRUE(bot_->wait_for([](const std::string& out, const std::string&) {
    return out.find("visitors: ") != std::string::npos;
  }, 10s)) << bot_->out();
  const std::string out = bot_->out();
  EXPECT_NE(out.find("id: \"120000001\""), std::string::npos) << out;
  EXPECT_LT(out.find("id: \"120000001\""), out.find("INFO  [corvane] Sent 120000001\n"));
  EXPECT_NE(out.find("WARN  [corvane] Artwork 120000002 is shown only to logged-in visitors: "
                     "https://www.pixiv.net/en/artworks/120000002\n"),
            std::string::npos) << out;
  EXPECT_EQ(out.find("Could not find presentation element"), std::string::npos) << out;
  EXPECT_EQ(bot_->err(), "");
}

// Every post carries a nonce of its own, the same artwork linked twice in one message included. The
// same message handled again, as after a restart, sends the same nonces, and Discord creates no
// second message for any of them.
TEST_F(Bot, EachPostHasItsOwnNonceAndAPostMadeAgainIsCreatedOnce) {
  start_bot();
  ASSERT_TRUE(logged_in()) << bot_->err();
  const std::string request =
      message_json("98", "72", ".p https://www.pixiv.net/en/artworks/3 https://www.pixiv.net/en/artworks/3");
  auto handled = [&](std::size_t times) {
    return discord_->wait_until(
        [&] { return discord_->requests("PATCH", "/api/v8/channels/72/messages/98").size() == 2 * times; }, 20s);
  };
  auto nonces = [&] {
    std::vector<std::string> seen;
    for (const auto& post : discord_->requests("POST", "/api/v8/channels/72/messages")) seen.push_back(nonce_of(post));
    return seen;
  };
  discord_->dispatch("MESSAGE_CREATE", request);
  ASSERT_TRUE(handled(1)) << bot_->err();
  const std::vector<std::string> first = nonces();
  ASSERT_EQ(first.size(), 4u);  // entries 10 and 9, for each of the two links
  EXPECT_EQ(std::set<std::string>(first.begin(), first.end()).size(), 4u) << ::testing::PrintToString(first);
  for (const auto& nonce : first) EXPECT_FALSE(nonce.empty());
  EXPECT_EQ(discord_->messages().size(), 4u);

  discord_->dispatch("MESSAGE_CREATE", request);
  ASSERT_TRUE(handled(2)) << bot_->err();
  const std::vector<std::string> both = nonces();
  ASSERT_EQ(both.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(both.begin() + 4, both.end()), first);
  EXPECT_EQ(discord_->messages().size(), 4u);
  EXPECT_EQ(bot_->err(), "");
}

// pixiv's 429 is its own warn line, and the next message's requests wait for its Retry-After; a
// pause longer than a request waits ends the next message's handling at once.
TEST_F(Bot, AfterPixivRefusesTheNextMessageWaits) {
  start_bot();
  ASSERT_TRUE(logged_in()) << bot_->err();
  discord_->dispatch("MESSAGE_CREATE", message_json("99", "73", ".p https://www.pixiv.net/artworks/429001"));
  ASSERT_TRUE(logged("WARN  [corvane] pixiv refused https://www.pixiv.net/artworks/429001: 429\n"))
      << bot_->out() << bot_->err();
  discord_->dispatch("MESSAGE_CREATE", message_json("100", "73", ".p https://www.pixiv.net/artworks/102580488"));
  ASSERT_TRUE(logged("Sent 102580488\n")) << bot_->out() << bot_->err();
  ASSERT_TRUE(arrival("/artworks/429001") && arrival("/artworks/102580488"));
  EXPECT_GE(*arrival("/artworks/102580488") - *arrival("/artworks/429001"), 1s);
  EXPECT_EQ(bot_->out().find("Could not find presentation element"), std::string::npos) << bot_->out();
  EXPECT_FALSE(arrival("/ajax/illust/429001"));  // a refused page is not read, nor its API asked

  discord_->dispatch("MESSAGE_CREATE", message_json("101", "73", ".p https://www.pixiv.net/artworks/429120"));
  ASSERT_TRUE(logged("pixiv refused https://www.pixiv.net/artworks/429120: 429\n")) << bot_->out() << bot_->err();
  discord_->dispatch("MESSAGE_CREATE", message_json("102", "73", ".p https://www.pixiv.net/en/artworks/3"));
  ASSERT_TRUE(bot_->wait_for([](const std::string&, const std::string& err) { return !err.empty(); }, 20s));
  EXPECT_TRUE(bot_->err().starts_with("corvane: stopped handling message 102 in channel 73 while waiting for pixiv: "
                                      "pixiv's pause after a 429 ends in "))
      << bot_->err();
  EXPECT_TRUE(bot_->err().ends_with(" s, later than a request may wait (30 s)\n")) << bot_->err();
  EXPECT_FALSE(arrival("/en/artworks/3"));
  EXPECT_EQ(discord_->requests("POST", "/api/v8/channels/73/messages").size(), 1u);
}

// In a CGI environment HTTP_PROXY may come from a client's "Proxy:" header: it is not used, and the
// log says so once, before the first request's lines.
TEST_F(Bot, IgnoredCgiProxyIsWarnedOnceBeforeTheFirstPageRequest) {
  start_bot("tok3n", {"REQUEST_METHOD=GET", "HTTP_PROXY=http://127.0.0.9:3128"});
  ASSERT_TRUE(logged_in()) << bot_->err();
  EXPECT_EQ(bot_->out(), "");  // start-up stays silent
  discord_->dispatch("MESSAGE_CREATE", message_json("96", "71", ".p https://www.pixiv.net/artworks/102580488"));
  ASSERT_TRUE(logged("Sent 102580488\n")) << bot_->out() << bot_->err();
  discord_->dispatch("MESSAGE_CREATE", message_json("97", "71", ".p https://www.pixiv.net/en/artworks/3"));
  ASSERT_TRUE(logged("Sent 9\n")) << bot_->out() << bot_->err();

  const std::string out = bot_->out();
  const std::string warning = " WARN  [corvane::fetch::proxy] HTTP_PROXY environment variable ignored in CGI\n";
  const auto at = out.find(warning);
  ASSERT_NE(at, std::string::npos) << out;
  EXPECT_EQ(at, 23u) << out;  // the first line, after its timestamp
  EXPECT_EQ(out.find(warning, at + 1), std::string::npos) << out;  // once per process
  EXPECT_EQ(bot_->err(), "");
}

}  // namespace
}  // namespace corvane::test
