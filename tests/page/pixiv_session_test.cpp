// The pixiv session: the file's checks, and what a refusal does: one warn line, the request again
// without it, and no later request carrying it. Against a TLS site on loopback, whose request log
// shows where the cookie went.
#include "page/pixiv_session.h"

#include "page/page_extraction.h"

#include "fetch/client_test_support.h"
#include "support/log_capture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace corvane::page {
namespace {

using test::HttpServer;
using test::LogCapture;
using test::RecordedRequest;
using test::respond;

constexpr const char* session = "12345_aBcDeF";
constexpr const char* refused_line = "WARN The pixiv session was refused; going on without it";

// A file in a fresh folder with `text` and `mode`; its path.
std::string session_file(const std::string& text, mode_t mode) {
  static int count = 0;
  char folder[] = "/tmp/corvane-session-XXXXXX";
  EXPECT_NE(::mkdtemp(folder), nullptr);
  const std::string path = std::string(folder) + "/session" + std::to_string(count++);
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
  return path;
}

TEST(PixivSessionFile, OneLineThatOnlyItsOwnerMayRead) {
  struct Case {
    std::string text;
    mode_t mode;
    std::string error;  // "" for a session
  };
  const std::string no_cookie =
      "the file does not hold a cookie value (visible ASCII without spaces, quotes, commas, semicolons or backslashes)";
  const Case cases[] = {
      {std::string(session) + "\n", 0400, ""},
      {std::string(session) + "\r\n", 0600, ""},
      {session, 0600, ""},
      {std::string(session) + "\n", 0640, "the file may be read by others than its owner; make it readable by its owner alone (chmod 0400)"},
      {std::string(session) + "\n", 0604, "the file may be read by others than its owner; make it readable by its owner alone (chmod 0400)"},
      {"", 0600, "the file is empty"},
      {"\n", 0600, "the file is empty"},
      {std::string(session) + "\nsecond\n", 0600, "the file holds more than one line"},
      {"12345_a; admin=1\n", 0600, no_cookie},
      {"PHPSESSID=\"x\"\n", 0600, no_cookie},
      {std::string(5000, 'a'), 0600, "the file is larger than a session"},
  };
  for (const Case& c : cases) {
    auto read = read_pixiv_session(session_file(c.text, c.mode), "https://www.pixiv.net");
    EXPECT_EQ(read ? std::string() : read.error(), c.error) << c.text;
    if (read) EXPECT_EQ((*read)->value(), std::string("PHPSESSID=") + session);
  }
  auto missing = read_pixiv_session("/nonexistent/session", "https://www.pixiv.net");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "cannot open the file: No such file or directory");
  auto folder = read_pixiv_session("/tmp", "https://www.pixiv.net");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), "the file is not a regular file");
}

const Selector& preload_selector() {
  static const Selector selector = *Selector::parse("#meta-preload-data");
  return selector;
}

std::string api_record(std::string_view id, std::string_view urls) {
  return fmt::format(R"({{"error":false,"message":"","body":{{"id":"{0}","title":"t{0}","xRestrict":1,"urls":{1}}}}})",
                     id, urls);
}
std::string urls_of(std::string_view id) {
  return fmt::format(R"({{"mini":"m{0}","thumb":"t{0}","small":"s{0}","regular":"r{0}","original":"o{0}"}})", id);
}
constexpr const char* null_urls = R"({"mini":null,"thumb":null,"small":null,"regular":null,"original":null})";

class PixivSessionSite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"})
      ::unsetenv(name);
    fetch::testing::trusted_pki();
  }

  // pixiv as it answers the session `good`, another session, or none: pages without a record
  // element, and API records of R-18 works whose image addresses only the good session sees.
  // Anything of artwork 401 refuses any session with a 401; "/ajax/illust/7" answers another session with
  // pixiv's unknown error.
  PixivSessionSite()
      : site_(
            [](const RecordedRequest& r) {
              const std::string cookie = r.header("cookie");
              const bool good = cookie == std::string("PHPSESSID=") + session;
              if (!cookie.empty() && r.target.find("/401") != std::string::npos) return respond(401, "");
              if (r.target.starts_with("/artworks/") || r.target.starts_with("/en/artworks/"))
                return respond(200, "<html><head></head></html>");
              if (r.target.ends_with("/pages"))
                return respond(200, R"({"error":false,"body":[{"urls":{"regular":"r0","original":"o0"}},)"
                                    R"({"urls":{"regular":"r1","original":"o1"}}]})");
              const std::string id = r.target.substr(r.target.rfind('/') + 1);
              if (id == "7" && !cookie.empty() && !good)
                return respond(200, R"({"error":true,"message":"Unknown error","body":[]})");
              return respond(200, api_record(id, good || id == "7" ? urls_of(id) : null_urls));
            },
            fetch::testing::tls_files(fetch::testing::trusted_pki())) {}

  std::string origin() const { return site_.origin("localhost"); }

  std::shared_ptr<fetch::Credential> credential(const std::string& value) {
    auto path = session_file(value + "\n", 0400);
    auto read = read_pixiv_session(path, origin());
    EXPECT_TRUE(read) << read.error();
    return *read;
  }

  // One handling of `target` with a client that carries `credential`: the outcome's keys (or
  // "skipped") and the log.
  std::pair<std::string, std::vector<std::string>> handle(const std::string& target,
                                                          std::shared_ptr<fetch::Credential> credential) {
    fetch::HeaderMap headers;
    EXPECT_TRUE(headers.insert("referer", "https://www.pixiv.net/"));
    auto client = fetch::FetchClient::create(fetch::testing::new_transport(), headers, {}, std::move(credential));
    SitePause pause{std::chrono::seconds(5)};
    LogCapture capture;
    const std::string site = origin(), link = site + target;  // outlive the coroutine
    PageOutcome outcome = fetch::testing::run([&] { return extract_page(link, site, *client, preload_selector(), pause); });
    std::string got = "skipped";
    if (auto* entries = std::get_if<PageEntries>(&outcome)) {
      got.clear();
      for (const auto& [key, value] : entries->illust()) got += key;
    }
    return {got, capture.records()};
  }

  // Each request's target and cookie, in order, from the `from`th on.
  std::vector<std::string> cookies(std::size_t from = 0) const {
    std::vector<std::string> seen;
    const auto requests = site_.requests();
    for (std::size_t i = from; i < requests.size(); ++i)
      seen.push_back(requests[i].target + " " + requests[i].header("cookie"));
    return seen;
  }

  HttpServer site_;
};

TEST_F(PixivSessionSite, TheGoodSessionShowsTheRecordAndGoesToTheSiteAlone) {
  auto with = handle("/artworks/5", credential(session));
  EXPECT_EQ(with.first, "5");
  EXPECT_EQ(with.second, std::vector<std::string>{});
  const std::string cookie = std::string("PHPSESSID=") + session;
  EXPECT_EQ(cookies(), (std::vector<std::string>{"/artworks/5 " + cookie, "/ajax/illust/5 " + cookie}));

  // Without a session, the same work is withheld, and no request carries a cookie.
  auto without = handle("/artworks/5", nullptr);
  EXPECT_EQ(without.first, "skipped");
  EXPECT_EQ(without.second,
            std::vector<std::string>{"WARN Artwork 5 is shown only to logged-in visitors: " + origin() + "/artworks/5"});
  EXPECT_EQ(cookies(2), (std::vector<std::string>{"/artworks/5 ", "/ajax/illust/5 "}));
}

TEST_F(PixivSessionSite, ARefusalIsToldOnceAndLaterRequestsGoWithoutTheSession) {
  const std::string link = origin() + "/artworks/";
  const std::string cookie = "PHPSESSID=expired_1";
  struct Case {
    std::string target;
    std::string outcome;
    std::vector<std::string> log;
    std::vector<std::string> requests;
  };
  // Each refusal on a session of its own: the unknown error, answered again without it; a 401 at
  // the page; and a record without image addresses although the session went with it.
  const Case cases[] = {
      {"/artworks/7", "7", {refused_line},
       {"/artworks/7 " + cookie, "/ajax/illust/7 " + cookie, "/ajax/illust/7 "}},
      {"/artworks/401", "skipped", {refused_line, "WARN Artwork 401 is shown only to logged-in visitors: " + link + "401"},
       {"/artworks/401 " + cookie, "/artworks/401 ", "/ajax/illust/401 "}},
      {"/artworks/8", "skipped", {refused_line, "WARN Artwork 8 is shown only to logged-in visitors: " + link + "8"},
       {"/artworks/8 " + cookie, "/ajax/illust/8 " + cookie}},
  };
  for (const Case& c : cases) {
    auto shared = credential("expired_1");
    const std::size_t before = site_.requests().size();
    auto [outcome, log] = handle(c.target, shared);
    EXPECT_EQ(outcome, c.outcome) << c.target;
    EXPECT_EQ(log, c.log) << c.target;
    EXPECT_EQ(cookies(before), c.requests) << c.target;

    // The next handling of the process, with the same session: no cookie, no second line.
    const std::size_t after = site_.requests().size();
    auto again = handle("/artworks/9", shared);
    EXPECT_EQ(again.second.size(), 1u) << c.target;
    EXPECT_EQ(cookies(after), (std::vector<std::string>{"/artworks/9 ", "/ajax/illust/9 "})) << c.target;
  }
}

TEST_F(PixivSessionSite, APageListRefusedWithTheSessionIsAskedAgainWithoutIt) {
  auto shared = credential("expired_2");
  fetch::HeaderMap headers;
  ASSERT_TRUE(headers.insert("referer", "https://www.pixiv.net/"));
  auto client = fetch::FetchClient::create(fetch::testing::new_transport(), headers, {}, shared);
  SitePause pause{std::chrono::seconds(5)};
  const record::Illust illust{"401", "t", {"m", "t", "s", "own-r", "own-o"}, 2};
  const std::string site = origin();
  LogCapture capture;
  auto pages = fetch::testing::run([&] { return list_pages(illust, 2, site, "LINK", *client, pause); });
  const auto log = capture.records();
  capture.restore();
  EXPECT_EQ(pages, (std::vector<record::PageImages>{{"r0", "o0"}, {"r1", "o1"}}));
  EXPECT_EQ(log, std::vector<std::string>{refused_line});
  EXPECT_EQ(cookies(), (std::vector<std::string>{"/ajax/illust/401/pages PHPSESSID=expired_2", "/ajax/illust/401/pages "}));
}

}  // namespace
}  // namespace corvane::page
