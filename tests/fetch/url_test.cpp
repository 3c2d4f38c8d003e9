#include "fetch/url.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "fetch/url_host.h"

namespace corvane::fetch {
namespace {

namespace json = boost::json;

json::value load_json(const std::string& name) {
  std::ifstream in(std::string(CORVANE_TEST_DATA_DIR) + "/whatwg/url/" + name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str());
}

std::string str(const json::object& o, const char* key) {
  const auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

bool special_text(std::string_view s) {
  for (std::string_view scheme : {"http:", "https:", "ws:", "wss:", "ftp:", "file:"})
    if (s.size() >= scheme.size()) {
      bool same = true;
      for (std::size_t i = 0; i < scheme.size(); ++i)
        same = same && std::tolower(static_cast<unsigned char>(s[i])) == scheme[i];
      if (same) return true;
    }
  return false;
}

bool http_text(std::string_view s) {
  return special_text(s) && (s[0] == 'h' || s[0] == 'H');
}

// The web-platform-tests vectors that concern an http(s) client: every case that parses to, or
// against, an http(s) URL, and every failure of a special-scheme input or base.
TEST(UrlVectors, WebPlatformTests) {
  const json::value data = load_json("urltestdata.json");
  ASSERT_TRUE(data.is_array());
  int relevant = 0, passed = 0;
  for (const auto& item : data.as_array()) {
    if (!item.is_object()) continue;  // comments
    const auto& t = item.as_object();
    const std::string input = str(t, "input");
    const bool has_base = t.contains("base") && t.at("base").is_string();
    const std::string base_text = has_base ? str(t, "base") : std::string();
    const bool failure = t.contains("failure");
    const bool in_scope =
        failure ? (special_text(input) || (has_base && special_text(base_text)))
                : (http_text(str(t, "protocol")) || (has_base && http_text(base_text)));
    if (!in_scope) continue;
    ++relevant;

    std::optional<Url> base;
    if (has_base) {
      base = parse_url(base_text);
      ASSERT_TRUE(base || failure) << "base " << base_text;
    }
    const auto url = has_base && !base ? std::nullopt : parse_url(input, base ? &*base : nullptr);
    SCOPED_TRACE("input <" + input + "> base <" + base_text + ">");
    if (failure) {
      EXPECT_FALSE(url) << "parsed as " << url->href();
      passed += !url;
      continue;
    }
    if (!url) {
      ADD_FAILURE() << "failed to parse";
      continue;
    }
    const std::string search = url->query && !url->query->empty() ? "?" + *url->query : "";
    const std::string hash = url->fragment && !url->fragment->empty() ? "#" + *url->fragment : "";
    const std::string port = url->port ? std::to_string(*url->port) : "";
    const bool ok = url->href() == str(t, "href") && url->scheme + ":" == str(t, "protocol") &&
                    url->username == str(t, "username") && url->password == str(t, "password") &&
                    url->host_port() == str(t, "host") &&
                    url->host.value_or("") == str(t, "hostname") && port == str(t, "port") &&
                    url->path == str(t, "pathname") && search == str(t, "search") &&
                    hash == str(t, "hash");
    EXPECT_TRUE(ok) << "href " << url->href() << " expected " << str(t, "href") << " | host "
                    << url->host_port() << " | path " << url->path;
    passed += ok;
  }
  std::cout << "URL vectors: " << passed << " of " << relevant << " pass\n";
  EXPECT_GT(relevant, 400);
  EXPECT_EQ(passed, relevant);
}

TEST(UrlVectors, DomainToAscii) {
  const json::value data = load_json("toascii.json");
  int cases = 0, skipped = 0;
  for (const auto& item : data.as_array()) {
    if (!item.is_object()) continue;
    const auto& t = item.as_object();
    const std::string input = str(t, "input");
    // ICU 72 carries the IDNA mapping table of Unicode 15.0; later versions changed these.
    static constexpr std::string_view kNewerUnicode[] = {
        "look\u180Eout.net", "look\u206Bout.net", "\u04C0.com", "\U0002F868.com", "\u2183.com",
        "\u1E9E.com", "\u1E9E.foo.com"};
    if (std::find(std::begin(kNewerUnicode), std::end(kNewerUnicode), input) !=
        std::end(kNewerUnicode)) {
      ++skipped;
      continue;
    }
    SCOPED_TRACE("input <" + input + ">");
    const auto url = parse_url("https://" + input + "/x");
    if (t.at("output").is_null()) {
      EXPECT_FALSE(url) << url->href();
    } else {
      if (!url) { ADD_FAILURE() << "failed to parse"; continue; }
      EXPECT_EQ(url->host.value_or(""), str(t, "output"));
      EXPECT_EQ(url->path, "/x");
    }
    ++cases;
  }
  std::cout << "to-ASCII vectors: " << cases << " pass, " << skipped << " skipped\n";
  EXPECT_GT(cases, 50);
}

struct Case {
  std::string_view input;
  std::optional<std::string_view> href;  // nullopt: failure
};

// Words of a chat message: line feeds, tabs, brackets, quotes, non-ASCII text and stray bytes.
TEST(ParseUrl, MessageWords) {
  const Case cases[] = {
      {"https://www.pixiv.net/artworks/1\n23", "https://www.pixiv.net/artworks/123"},
      {"\n\thttps://www.pixiv.net/artworks/123\r\n", "https://www.pixiv.net/artworks/123"},
      {"https://www.pixiv.net/artworks/123>", "https://www.pixiv.net/artworks/123%3E"},
      {"https://www.pixiv.net/artworks/123)]}", "https://www.pixiv.net/artworks/123)]%7D"},
      {"https://www.pixiv.net/artworks/123\"'", "https://www.pixiv.net/artworks/123%22'"},
      {"https://www.pixiv.net/artworks/123?a=\"b c\"'#x y`",
       "https://www.pixiv.net/artworks/123?a=%22b%20c%22%27#x%20y%60"},
      {"https://www.pixiv.net/artworks/123\xE3\x81\x82", "https://www.pixiv.net/artworks/123%E3%81%82"},
      {"https://www.pixiv.net/a\xFF" "b", "https://www.pixiv.net/a%EF%BF%BDb"},
      {"HTTPS://WWW.PIXIV.NET:443/x/../y/./z", "https://www.pixiv.net/y/z"},
      {"https:\\\\www.pixiv.net\\artworks\\1", "https://www.pixiv.net/artworks/1"},
      {"https://\xE3\x83\x94\xE3\x82\xAF\xE3\x82\xB7\xE3\x83\x96.jp/", "https://xn--pckq9fk.jp/"},
      {"https://user:pa ss@host:8080/p", "https://user:pa%20ss@host:8080/p"},
      {"https://0x7f.1/", "https://127.0.0.1/"},
      {"http://[::ffff:1.2.3.4]:80/", "http://[::ffff:102:304]/"},
      {"<https://www.pixiv.net/artworks/123>", std::nullopt},
      {"https://www.pixiv.net:99999/", std::nullopt},
      {"https://exa mple.com/", std::nullopt},
      {"https://a\xFF.com/", std::nullopt},
      {"https://[::1/", std::nullopt},
      {"https://1.2.3.256/", std::nullopt},
      {"https://", std::nullopt},
      {"https://user@/", std::nullopt},
      {"www.pixiv.net/artworks/123", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    const auto url = parse_url(c.input);
    ASSERT_EQ(url.has_value(), c.href.has_value()) << (url ? url->href() : "");
    if (url) {
      EXPECT_EQ(url->href(), *c.href);
    }
  }
}

// A "location" header value resolved against the URL that answered it.
TEST(ParseUrl, ResolvesAgainstBase) {
  const auto base = parse_url("https://u:p@www.pixiv.net:8443/en/artworks/1?q=1#top");
  ASSERT_TRUE(base);
  const Case cases[] = {
      {"/artworks/2", "https://u:p@www.pixiv.net:8443/artworks/2"},
      {"2", "https://u:p@www.pixiv.net:8443/en/artworks/2"},
      {"../../x", "https://u:p@www.pixiv.net:8443/x"},
      {"?p=2", "https://u:p@www.pixiv.net:8443/en/artworks/1?p=2"},
      {"#f", "https://u:p@www.pixiv.net:8443/en/artworks/1?q=1#f"},
      {"", "https://u:p@www.pixiv.net:8443/en/artworks/1?q=1"},
      {"//i.pximg.net/img.jpg", "https://i.pximg.net/img.jpg"},
      {"https:/other", "https://u:p@www.pixiv.net:8443/other"},
      {"http:x", "http://x/"},
      {"https://[::", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    const auto url = parse_url(c.input, &*base);
    ASSERT_EQ(url.has_value(), c.href.has_value()) << (url ? url->href() : "");
    if (url) {
      EXPECT_EQ(url->href(), *c.href);
    }
  }
}

// Brackets in a host: only a whole "[...]" host is an IPv6 address, and one left open fails
// rather than running on. Each input is read alone and against bases of either scheme.
TEST(ParseUrl, HostBrackets) {
  const Case cases[] = {
      {"http://[::1]:80", "http://[::1]/"},
      {"http://[::1]:", "http://[::1]/"},
      {"http://[::1]#x", "http://[::1]/#x"},
      {"http://[::1]?q", "http://[::1]/?q"},
      {"http://[::1]\\x", "http://[::1]/x"},
      {"http://u@[0:0::1.2.3.4]:8080/", "http://u@[::102:304]:8080/"},
      {"file://[::1]/x", "file://[::1]/x"},
      {"foo://[::1]:5/x", "foo://[::1]:5/x"},
      {"http://[::1", std::nullopt},
      {"http://[", std::nullopt},
      {"http://[]", std::nullopt},
      {"http://[::1:80", std::nullopt},
      {"http://[::1/x", std::nullopt},
      {"http://[::1?q]", std::nullopt},
      {"http://[::1#]", std::nullopt},
      {"http://u@[::1", std::nullopt},
      {"https://[::1]x", std::nullopt},
      {"http://[::1]]", std::nullopt},
      {"http://[[::1]]", std::nullopt},
      {"http://]::1[", std::nullopt},
      {"http://a[b]c", std::nullopt},
      {"http://a]", std::nullopt},
      {"http://[::1%5D", std::nullopt},
      {"http://[1::2::3]", std::nullopt},
      {"file://[::1", std::nullopt},
      {"foo://[::1", std::nullopt},
      {"foo://a[b", std::nullopt},
  };
  const auto http = parse_url("http://www.pixiv.net/en/");
  const auto https = parse_url("https://www.pixiv.net/en/");
  ASSERT_TRUE(http && https);
  for (const auto& c : cases) {
    for (const Url* base : {static_cast<const Url*>(nullptr), &*http, &*https}) {
      SCOPED_TRACE(std::string(c.input) + (base ? " against " + base->href() : ""));
      const auto url = parse_url(c.input, base);
      ASSERT_EQ(url.has_value(), c.href.has_value()) << (url ? url->href() : "");
      if (url) {
        EXPECT_EQ(url->href(), *c.href);
      }
    }
  }
  // The same hosts reached through a reference that keeps the base's scheme.
  EXPECT_EQ(parse_url("//[::1]:80/x", &*http)->href(), "http://[::1]/x");
  EXPECT_FALSE(parse_url("//[::1", &*http));
  EXPECT_FALSE(parse_url("\\\\[", &*https));
}

// Other schemes parse, so that the client can refuse them by name; only special ones get a host
// for sure.
TEST(ParseUrl, OtherSchemes) {
  const auto ftp = parse_url("ftp://files.example:21/a");
  ASSERT_TRUE(ftp);
  EXPECT_EQ(ftp->scheme, "ftp");
  EXPECT_EQ(ftp->host_port(), "files.example");
  const auto js = parse_url("JavaScript:alert(1)");
  ASSERT_TRUE(js);
  EXPECT_EQ(js->scheme, "javascript");
  EXPECT_FALSE(js->host);
  EXPECT_TRUE(js->opaque_path);
  const auto file = parse_url("file:///C|/x");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->href(), "file:///C:/x");
  EXPECT_FALSE(parse_url("ftp://"));
}

TEST(ParseUrl, RequestParts) {
  const struct {
    std::string_view input, target, host_port;
    std::uint16_t port;
  } cases[] = {
      {"https://www.pixiv.net", "/", "www.pixiv.net", 443},
      {"http://www.pixiv.net:80/a?b=c#d", "/a?b=c", "www.pixiv.net", 80},
      {"https://u:p@[::1]:8443/a/b?", "/a/b?", "[::1]:8443", 8443},
      {"http://127.0.0.1:443/", "/", "127.0.0.1:443", 443},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input));
    const auto url = parse_url(c.input);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->request_target(), c.target);
    EXPECT_EQ(url->host_port(), c.host_port);
    EXPECT_EQ(url->port_or_default(), c.port);
  }
}

TEST(ParseUrl, HostSerialization) {
  EXPECT_EQ(serialize_ipv6({0, 0, 0, 0, 0, 0, 0, 1}), "::1");
  EXPECT_EQ(serialize_ipv6({1, 0, 0, 2, 0, 0, 0, 3}), "1:0:0:2::3");
  EXPECT_EQ(serialize_ipv6({1, 0, 2, 0, 3, 0, 4, 0}), "1:0:2:0:3:0:4:0");
  EXPECT_EQ(serialize_ipv6({0, 0, 1, 0, 0, 2, 0, 0}), "::1:0:0:2:0:0");
  EXPECT_EQ(parse_ipv4("4294967295"), 0xFFFFFFFFu);
  EXPECT_FALSE(parse_ipv4("4294967296"));
  EXPECT_FALSE(parse_ipv4("0x100000000000000001"));
  EXPECT_EQ(parse_ipv4("017.0x10.1"), 0x0F100001u);
}

}  // namespace
}  // namespace corvane::fetch
