// Proxies: reading the environment, NO_PROXY matching, the CONNECT exchange, and the client going
// through a loopback proxy. The process's proxies are read once, so this binary sets them for all
// its tests before the first client is made.
#include "fetch/credential.h"
#include "fetch/proxy.h"

#include <map>

#include "fetch/client_test_support.h"

namespace corvane::fetch {
namespace {

using test::ConnectProxy;
using test::HttpServer;
using test::RecordedRequest;
using test::respond;
using namespace testing;

EnvLookup fake_env(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    if (auto it = vars.find(name); it != vars.end()) return it->second;
    return std::nullopt;
  };
}

std::optional<std::string> proxy_href(const std::optional<ProxyServer>& p) {
  if (!p) return std::nullopt;
  return p->url.href();
}

TEST(ProxyEnvTest, ReadsUpperCaseThenLowerCaseAndIgnoresHttpProxyInCgi) {
  auto env = read_proxy_env(fake_env({{"HTTP_PROXY", "proxy.example:3128"},
                                      {"http_proxy", "http://lower.example/"},
                                      {"HTTPS_PROXY", "socks5://nope.example"},
                                      {"https_proxy", "http://u%40x:p%3Ass@secure.example:8443"}}));
  EXPECT_EQ(proxy_href(env.http), "http://proxy.example:3128/");
  EXPECT_EQ(env.http->authorization, std::nullopt);
  EXPECT_EQ(proxy_href(env.https), "http://u%40x:p%3Ass@secure.example:8443/");
  EXPECT_EQ(env.https->authorization, "Basic dUB4OnA6c3M=");  // "u@x:p:ss"
  EXPECT_FALSE(env.http_proxy_ignored_in_cgi);

  env = read_proxy_env(fake_env({{"HTTP_PROXY", ""}, {"http_proxy", "http://lower.example"}}));
  EXPECT_EQ(proxy_href(env.http), "http://lower.example/");
  EXPECT_EQ(env.https, std::nullopt);

  env = read_proxy_env(fake_env({{"REQUEST_METHOD", "GET"},
                                 {"HTTP_PROXY", "http://client-chosen.example"},
                                 {"http_proxy", "http://lower.example"},
                                 {"HTTPS_PROXY", "http://secure.example"}}));
  EXPECT_EQ(env.http, std::nullopt);
  EXPECT_TRUE(env.http_proxy_ignored_in_cgi);
  EXPECT_EQ(proxy_href(env.https), "http://secure.example/");

  env =
      read_proxy_env(fake_env({{"REQUEST_METHOD", "GET"}, {"http_proxy", "http://lower.example"}}));
  EXPECT_EQ(env.http, std::nullopt);
  EXPECT_FALSE(env.http_proxy_ignored_in_cgi);
}

TEST(NoProxyTest, MatchesNetworksAddressesAndDomains) {
  struct Case {
    const char* list;
    const char* host;
    bool excluded;
  };
  const Case cases[] = {
      {"", "example.com", false},
      {"example.com", "example.com", true},
      {"example.com", "www.example.com", false},
      {".example.com", "www.example.com", true},
      {".example.com", "example.com", true},
      {"a.test, example.com", "example.com", false},  // parts are not trimmed
      {"a.test,example.com", "example.com", true},
      {".", "localhost", true},
      {".", "127.0.0.1", false},
      {".", "[::1]", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"10.0.0.0/8", "10.20.30.40", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"::1", "[::1]", true},
      {"fd00::/8", "[fd12::1]", true},
      {"fd00::/8", "10.0.0.1", false},
      {"10.0.0.0/8", "10.example", false},
  };
  for (const Case& k : cases)
    EXPECT_EQ(NoProxy::parse(k.list).excludes(k.host), k.excluded)
        << '"' << k.list << "\" " << k.host;
}

TEST(ConnectTest, RequestBytesAndAnswers) {
  EXPECT_EQ(connect_request("i.example", 443, std::nullopt),
            "CONNECT i.example:443 HTTP/1.1\r\nHost: i.example:443\r\n\r\n");
  EXPECT_EQ(
      connect_request("[::1]", 8443, "Basic eDp5"),
      "CONNECT [::1]:8443 HTTP/1.1\r\nHost: [::1]:8443\r\nProxy-Authorization: Basic eDp5\r\n\r\n");

  EXPECT_EQ(classify_tunnel_answer("HTTP/1.1 200 Connection established\r\n\r\n"),
            TunnelAnswer::open);
  EXPECT_EQ(classify_tunnel_answer("HTTP/1.0 200 OK\r\n\r\n"), TunnelAnswer::open);
  EXPECT_EQ(classify_tunnel_answer("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"),
            TunnelAnswer::auth_required);
  EXPECT_EQ(classify_tunnel_answer("HTTP/1.0 407 Proxy Authentication Required\r\n\r\n"),
            TunnelAnswer::refused);
  EXPECT_EQ(classify_tunnel_answer("HTTP/1.1 2000\r\n\r\n"), TunnelAnswer::open);
  EXPECT_EQ(classify_tunnel_answer("HTTP/1.1 403 Forbidden\r\n\r\n"), TunnelAnswer::refused);
  EXPECT_EQ(describe(TunnelAnswer::auth_required), "proxy authentication required");
  EXPECT_EQ(describe(TunnelAnswer::refused), "unsuccessful tunnel");
}

// --- Through a loopback proxy -------------------------------------------------------------------

class ThroughProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    trusted_pki();
    proxy_ = new ConnectProxy();
    const std::string url = "http://us%20er:pa%40ss@127.0.0.1:" + std::to_string(proxy_->port());
    for (const char* name : {"http_proxy", "https_proxy", "NO_PROXY", "no_proxy", "REQUEST_METHOD"})
      ::unsetenv(name);
    ::setenv("HTTP_PROXY", url.c_str(), 1);
    ::setenv("HTTPS_PROXY", url.c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete proxy_;
    proxy_ = nullptr;
  }
  void SetUp() override {
    ::unsetenv("NO_PROXY");
    proxy_->set_refusal("");
  }

  static ConnectProxy* proxy_;
};
ConnectProxy* ThroughProxyTest::proxy_ = nullptr;

constexpr const char* basic_credentials = "Basic dXMgZXI6cGFAc3M=";  // "us er:pa@ss"

TEST_F(ThroughProxyTest, HttpGoesToTheProxyWithTheWholeUrl) {
  auto c = make_client();
  auto text = get(c, "http://site.example:8080/artworks/1?x=y#frag");
  ASSERT_TRUE(text) << text.error().to_string();
  EXPECT_EQ(*text, "proxied");
  const auto requests = proxy_->requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().raw,
            "GET http://site.example:8080/artworks/1?x=y HTTP/1.1\r\n"
            "accept: */*\r\n"
            "referer: https://www.pixiv.net/\r\n"
            "proxy-authorization: " +
                std::string(basic_credentials) +
                "\r\n"
                "host: site.example:8080\r\n\r\n");
}

TEST_F(ThroughProxyTest, HttpsGoesThroughATunnel) {
  HttpServer origin([](const RecordedRequest&) { return respond(200, "through the tunnel"); },
                    tls_files(trusted_pki()));
  auto c = make_client();
  const std::size_t before = proxy_->requests().size();
  for (int i = 0; i < 2; ++i) {
    auto text = get(c, origin.origin("localhost") + "/img.png");
    ASSERT_TRUE(text) << text.error().to_string();
    EXPECT_EQ(*text, "through the tunnel");
  }
  const auto requests = proxy_->requests();
  ASSERT_EQ(requests.size(), before + 1) << "one tunnel serves both requests";
  const std::string authority = "localhost:" + std::to_string(origin.port());
  EXPECT_EQ(requests.back().raw, "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority +
                                     "\r\nProxy-Authorization: " + basic_credentials + "\r\n\r\n");
  ASSERT_EQ(origin.requests().size(), 2u);
  EXPECT_EQ(origin.requests()[0].raw.substr(0, 18), "GET /img.png HTTP/");
}

TEST_F(ThroughProxyTest, ACredentialGoesInsideTheTunnelAndNeverToThePlainProxy) {
  HttpServer origin([](const RecordedRequest&) { return respond(200, "site"); }, tls_files(trusted_pki()));
  auto credential = Credential::for_origin(origin.origin("localhost"), "cookie", "PHPSESSID=1_a");
  ASSERT_TRUE(credential);
  HeaderMap defaults;
  auto c = FetchClient::create(shared_transport(), defaults, {}, *credential);
  ASSERT_TRUE(c);
  const std::size_t before = proxy_->requests().size();
  ASSERT_TRUE(get(*c, origin.origin("localhost") + "/artworks/1"));
  // Plain http to the same host name goes to the proxy as plain text: no credential.
  ASSERT_TRUE(get(*c, "http://localhost:" + std::to_string(origin.port()) + "/artworks/1"));
  ASSERT_EQ(origin.requests().size(), 1u);
  EXPECT_EQ(origin.requests()[0].header("cookie"), "PHPSESSID=1_a");
  const auto requests = proxy_->requests();
  ASSERT_EQ(requests.size(), before + 2);
  for (std::size_t i = before; i < requests.size(); ++i)
    EXPECT_EQ(requests[i].raw.find("PHPSESSID"), std::string::npos) << requests[i].raw;
}

TEST_F(ThroughProxyTest, RefusedTunnelsFailWithTheirCause) {
  HttpServer origin([](const RecordedRequest&) { return respond(200, "never"); },
                    tls_files(trusted_pki()));
  struct Case {
    const char* answer;
    const char* cause;
  };
  const Case cases[] = {
      {"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n", "proxy authentication required"},
      {"HTTP/1.1 403 Forbidden\r\ncontent-length: 0\r\n\r\n", "unsuccessful tunnel"},
  };
  for (const Case& k : cases) {
    proxy_->set_refusal(k.answer);
    auto c = make_client();
    auto r = fetch_only(c, origin.origin("localhost") + "/");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, FetchError::Kind::TransportFailed);
    EXPECT_NE(r.error().cause.find(k.cause), std::string::npos) << r.error().cause;
  }
  EXPECT_EQ(origin.connections(), 0u);
}

// A proxy resolves names for itself: only an address written in the URL is checked, and the
// proxy's own address (the operator's choice) is not.
TEST_F(ThroughProxyTest, AnAddressInTheUrlIsCheckedAndANameIsLeftToTheProxy) {
  auto c = make_client({}, new_transport("127.0.0.0/8"));
  const std::size_t before = proxy_->connections();
  for (const char* url : {"http://127.0.0.2:8080/", "https://127.0.0.2/", "http://[::ffff:127.0.0.2]/"}) {
    auto r = fetch_only(c, url);
    ASSERT_FALSE(r) << url;
    EXPECT_NE(r.error().cause.find("is a denied address"), std::string::npos) << r.error().cause;
  }
  EXPECT_EQ(proxy_->connections(), before);

  auto text = get(c, "http://site.example/");
  ASSERT_TRUE(text) << text.error().to_string();
  EXPECT_EQ(*text, "proxied");
}

TEST_F(ThroughProxyTest, FullStopInNoProxyExcludesNamesButNotAddresses) {
  ::setenv("NO_PROXY", ".", 1);  // read when a transport is made
  HttpServer origin([](const RecordedRequest&) { return respond(200, "origin"); },
                    tls_files(trusted_pki()));
  auto c = make_client({}, new_transport());
  const std::size_t before = proxy_->requests().size();

  ASSERT_TRUE(get(c, origin.origin("localhost") + "/"));
  EXPECT_EQ(proxy_->requests().size(), before);

  ASSERT_TRUE(get(c, origin.origin("127.0.0.1") + "/"));
  ASSERT_EQ(proxy_->requests().size(), before + 1);
  EXPECT_EQ(proxy_->requests().back().method, "CONNECT");
}

}  // namespace
}  // namespace corvane::fetch
