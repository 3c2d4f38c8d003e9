// Where the client's credential goes: only https requests to its own origin, never on after a
// redirect leads elsewhere, and no more once withdrawn. Checked at the servers' request logs.
#include "fetch/client_test_support.h"
#include "fetch/credential.h"

namespace corvane::fetch {
namespace {

using test::HttpServer;
using test::RecordedRequest;
using test::respond;
using namespace testing;

constexpr const char* session_cookie = "PHPSESSID=12345_abcDEF";

std::shared_ptr<Credential> credential_for(const std::string& origin) {
  auto made = Credential::for_origin(origin, "Cookie", "PHPSESSID=12345_abcDEF");
  EXPECT_TRUE(made) << made.error();
  return made ? *made : nullptr;
}

TEST(CredentialTest, GoesOnlyToItsOwnHttpsOrigin) {
  auto credential = credential_for("https://www.pixiv.net");
  ASSERT_TRUE(credential);
  EXPECT_EQ(credential->name(), "cookie");
  for (auto [text, goes] : {std::pair{"https://www.pixiv.net/artworks/1", true},
                            std::pair{"https://www.pixiv.net:443/ajax/illust/1", true},
                            std::pair{"http://www.pixiv.net/artworks/1", false},
                            std::pair{"https://www.pixiv.net:8443/artworks/1", false},
                            std::pair{"https://i.pximg.net/img/1.png", false},
                            std::pair{"https://pixiv.net/artworks/1", false},
                            std::pair{"https://www.pixiv.net.example/artworks/1", false}}) {
    auto url = parse_url(text);
    ASSERT_TRUE(url) << text;
    EXPECT_EQ(credential->goes_to(*url), goes) << text;
  }
  EXPECT_TRUE(credential->withdraw());
  EXPECT_FALSE(credential->withdraw()) << "withdrawn once";
  EXPECT_FALSE(credential->goes_to(*parse_url("https://www.pixiv.net/artworks/1")));

  EXPECT_FALSE(Credential::for_origin("http://www.pixiv.net", "cookie", "PHPSESSID=1"));
  auto bad = Credential::for_origin("https://www.pixiv.net", "cookie", "PHPSESSID=1\r\nx-injected: 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid header value") << "the value is never repeated";
}

class CredentialClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"})
      ::unsetenv(name);
    trusted_pki();
  }
};

TEST_F(CredentialClientTest, RedirectsToAnotherHostOrPlainHttpDropItForTheRestOfTheRequest) {
  // The site answers as "localhost"; the same certificate names 127.0.0.1, another host.
  HttpServer plain([](const RecordedRequest&) { return respond(200, "plain"); });
  HttpServer other(
      [&](const RecordedRequest& r) {
        if (r.target == "/back") return respond(302, "", {{"Location", "https://localhost:" + r.header("x-site-port") + "/page"}});
        return respond(200, "image");
      },
      tls_files(trusted_pki()));
  std::string site_origin;
  HttpServer site(
      [&](const RecordedRequest& r) {
        if (r.target == "/same") return respond(302, "", {{"Location", "/page"}});
        if (r.target == "/to-other") return respond(302, "", {{"Location", other.origin() + "/back"}});
        if (r.target == "/to-http") return respond(302, "", {{"Location", plain.origin("localhost") + "/x"}});
        return respond(200, "page");
      },
      tls_files(trusted_pki()));
  site_origin = site.origin("localhost");
  auto credential = credential_for(site_origin);
  ASSERT_TRUE(credential);
  HeaderMap defaults;
  ASSERT_TRUE(defaults.insert("referer", site_referer));
  auto made = FetchClient::create(shared_transport(), defaults, {}, credential);
  ASSERT_TRUE(made);
  FetchClient& c = *made;
  HeaderMap port_hint;  // tells the other host where to send the request back
  ASSERT_TRUE(port_hint.insert("x-site-port", std::to_string(site.port())));

  // Whether the final request carried the credential; nullopt when a step failed.
  auto fetched = [&](const std::string& url) {
    return run([&]() -> boost::asio::awaitable<std::optional<bool>> {
      auto response = co_await c.fetch(url, port_hint);
      if (!response) co_return std::nullopt;
      const bool sent = response->credential_sent();
      auto body = co_await c.read_bytes(std::move(*response));
      if (!body) co_return std::nullopt;
      co_return sent;
    });
  };
  auto cookies = [](const HttpServer& server) {
    std::vector<std::pair<std::string, std::string>> seen;
    for (const auto& r : server.requests()) seen.emplace_back(r.target, r.header("cookie"));
    return seen;
  };
  using Seen = std::vector<std::pair<std::string, std::string>>;

  EXPECT_EQ(fetched(site_origin + "/same"), true);
  EXPECT_EQ(fetched(other.origin() + "/image.png"), false);
  EXPECT_EQ(fetched(site_origin + "/to-other"), false) << "back at the site after another host: still off";
  EXPECT_EQ(fetched(site_origin + "/to-http"), false);
  EXPECT_EQ(cookies(site), (Seen{{"/same", session_cookie},
                                 {"/page", session_cookie},
                                 {"/to-other", session_cookie},
                                 {"/page", ""},
                                 {"/to-http", session_cookie}}));
  EXPECT_EQ(cookies(other), (Seen{{"/image.png", ""}, {"/back", ""}}));
  EXPECT_EQ(cookies(plain), (Seen{{"/x", ""}}));

  // Withdrawn: the client's next request to the site, and any other client's, go without it.
  EXPECT_TRUE(c.withdraw_credential());
  EXPECT_FALSE(c.withdraw_credential());
  EXPECT_EQ(fetched(site_origin + "/page"), false);
  EXPECT_EQ(site.requests().back().header("cookie"), "");
}

}  // namespace
}  // namespace corvane::fetch
