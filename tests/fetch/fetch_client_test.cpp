// The fetch client against real servers on loopback, plain and TLS.
#include "fetch/client_test_support.h"

#include "net/body_buffers.h"

#include <map>
#include <mutex>

namespace corvane::fetch {
namespace {

using test::HttpServer;
using test::RecordedRequest;
using test::Reply;
using test::respond;
using test::status_line;
using namespace std::chrono_literals;
using Kind = FetchError::Kind;
using namespace testing;

class FetchClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* name :
         {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"})
      ::unsetenv(name);
    trusted_pki();
  }

  static FetchClient client(FetchBounds bounds = {}) { return make_client(bounds); }
};

TEST_F(FetchClientTest, SendsExactlyTheRequestHeadAndReadsAnyStatusLikeAPage) {
  HttpServer server([](const RecordedRequest&) {
    return respond(404, "<html>gone</html>", {{"Content-Type", "text/html"}, {"X-Extra", "1"}});
  });
  auto c = client();
  auto response = fetch_only(c, server.origin() + "/artworks/1?lang=ja#top");
  ASSERT_TRUE(response) << response.error().to_string();
  EXPECT_EQ(response->status(), 404u);
  EXPECT_EQ(response->url(), server.origin() + "/artworks/1?lang=ja#top");
  EXPECT_EQ(response->header("x-extra"), "1");
  EXPECT_EQ(response->header("absent"), std::nullopt);
  auto text = run([&]() { return c.read_text(std::move(*response)); });
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "<html>gone</html>");

  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].raw,
            "GET /artworks/1?lang=ja HTTP/1.1\r\n"
            "accept: */*\r\n"
            "referer: https://www.pixiv.net/\r\n"
            "host: 127.0.0.1:" +
                std::to_string(server.port()) + "\r\n\r\n");
}

TEST_F(FetchClientTest, DefaultHeadersReplaceInPlaceAndRefuseControlBytes) {
  HeaderMap defaults;
  EXPECT_TRUE(defaults.insert("referer", "https://a.example/"));
  EXPECT_TRUE(defaults.insert("Accept", "text/html"));
  EXPECT_TRUE(defaults.insert("referer", "https://b.example/\t"));
  auto bad = defaults.insert("x", "line\r\nbreak");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid header value");
  EXPECT_FALSE(defaults.insert("bad name", "v"));
  EXPECT_FALSE(defaults.insert("x", "caf\xC3\xA9"));

  HttpServer server([](const RecordedRequest&) { return respond(200, ""); });
  auto made = FetchClient::create(shared_transport(), defaults);
  ASSERT_TRUE(made);
  ASSERT_TRUE(get(*made, server.origin() + "/"));
  EXPECT_EQ(
      server.requests()[0].raw,
      "GET / HTTP/1.1\r\naccept: text/html\r\nreferer: https://b.example/\t\r\nhost: 127.0.0.1:" +
          std::to_string(server.port()) + "\r\n\r\n");
}

TEST_F(FetchClientTest, TextFollowsCharsetAndByteOrderMarks) {
  struct Case {
    const char* content_type;  // nullptr: no header
    std::string body;
    std::string text;
  };
  const Case cases[] = {
      {"text/html; CHARSET=Shift_JIS", "\x93\xfa\x96\x7b", "\xE6\x97\xA5\xE6\x9C\xAC"},  // 日本
      {"text/html; charset=no-such-label", "caf\xC3\xA9", "caf\xC3\xA9"},
      {nullptr,
       "a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"text/html; charset=utf-8",
       std::string("\xFF\xFE"
                   "h\0i\0",
                   6),
       "hi"},
      {"text/plain", "\xEF\xBB\xBFok", "\xEF\xBB\xBFok"},
  };
  for (const Case& k : cases) {
    HttpServer server([&](const RecordedRequest&) {
      if (!k.content_type) return respond(200, k.body);
      return respond(200, k.body, {{"content-type", k.content_type}});
    });
    auto c = client();
    auto text = get(c, server.origin() + "/");
    ASSERT_TRUE(text) << text.error().to_string();
    EXPECT_EQ(*text, k.text) << (k.content_type ? k.content_type : "(none)");
  }
}

TEST_F(FetchClientTest, RedirectChainCarriesEachPreviousUrlAsReferer) {
  // /hop/N redirects to /hop/N+1 until N reaches the chain's length.
  auto chain = [](int length) {
    return [length](const RecordedRequest& r) {
      const int n = std::stoi(r.target.substr(5));
      if (n == length) return respond(200, "end of " + std::to_string(n));
      const unsigned status[] = {301, 302, 303, 307, 308};
      return respond(status[n % 5], "", {{"location", "/hop/" + std::to_string(n + 1)}});
    };
  };

  HttpServer nine(chain(9));
  auto c = client();
  const std::string origin = nine.origin();
  // User name, password and fragment never reach the referer.
  auto first = "http://user:secret@127.0.0.1:" + std::to_string(nine.port()) + "/hop/0#frag";
  auto text = get(c, first);
  ASSERT_TRUE(text) << text.error().to_string();
  EXPECT_EQ(*text, "end of 9");
  const auto requests = nine.requests();
  ASSERT_EQ(requests.size(), 10u);
  EXPECT_EQ(requests[0].header("referer"), site_referer);
  for (int i = 1; i < 10; ++i)
    EXPECT_EQ(requests[i].header("referer"), origin + "/hop/" + std::to_string(i - 1)) << i;
  EXPECT_EQ(nine.connections(), 1u) << "small redirect bodies are read and the connection reused";

  HttpServer ten(chain(10));
  auto limited = fetch_only(c, ten.origin() + "/hop/0");
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().kind, Kind::RedirectLimit);
  EXPECT_EQ(limited.error().cause, "too many redirects");
  EXPECT_EQ(limited.error().url, ten.origin() + "/hop/9");
  EXPECT_EQ(ten.requests().size(), 10u);
}

// No connection goes to a denied address, whether a redirect names it or a name stands for it;
// the check is on the addresses the name resolves to.
TEST_F(FetchClientTest, DeniedAddressesAreNeverConnectedTo) {
  HttpServer denied([](const RecordedRequest&) { return respond(200, "never"); }, std::nullopt, "127.0.0.2");
  const std::string denied_origin = denied.origin("127.0.0.2");
  HttpServer site([&](const RecordedRequest&) { return respond(302, "", {{"location", denied_origin + "/meta"}}); });
  auto c = make_client({}, new_transport("127.0.0.2/32"));

  auto redirected = fetch_only(c, site.origin() + "/page");
  ASSERT_FALSE(redirected);
  EXPECT_EQ(redirected.error().kind, Kind::TransportFailed);
  EXPECT_EQ(redirected.error().url, denied_origin + "/meta");
  EXPECT_EQ(redirected.error().cause,
            "connecting to 127.0.0.2:" + std::to_string(denied.port()) + ": 127.0.0.2 is a denied address");

  auto by_name = make_client({}, new_transport("127.0.0.0/8 ::1/128"));
  auto named = fetch_only(by_name, site.origin("localhost") + "/page");
  ASSERT_FALSE(named);
  EXPECT_NE(named.error().cause.find("is a denied address"), std::string::npos) << named.error().cause;
  EXPECT_EQ(denied.connections(), 0u);
  EXPECT_EQ(site.connections(), 1u) << "only the first client reached the site";
}

TEST_F(FetchClientTest, RedirectWithoutUsableLocationIsFinal) {
  HttpServer server([](const RecordedRequest& r) {
    if (r.target == "/none") return respond(302, "no location");
    return respond(301, "bad location", {{"location", "http://"}});
  });
  auto c = client();
  for (const char* path : {"/none", "/bad"}) {
    auto response = fetch_only(c, server.origin() + path);
    ASSERT_TRUE(response) << path;
    EXPECT_GE(response->status(), 301u);
    EXPECT_TRUE(run([&] { return c.read_bytes(std::move(*response)); }));
  }
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(FetchClientTest, HttpsToHttpRedirectKeepsTheReferer) {
  HttpServer plain([](const RecordedRequest&) { return respond(200, "plain"); });
  HttpServer secure(
      [&](const RecordedRequest&) {
        return respond(302, "", {{"location", plain.origin() + "/landing"}});
      },
      tls_files(trusted_pki()));
  auto c = client();
  auto text = get(c, secure.origin("localhost") + "/start");
  ASSERT_TRUE(text) << text.error().to_string();
  EXPECT_EQ(*text, "plain");
  ASSERT_EQ(plain.requests().size(), 1u);
  EXPECT_EQ(plain.requests()[0].header("referer"), site_referer);
}

TEST_F(FetchClientTest, RefusesUrlsItCannotFetch) {
  HttpServer server([](const RecordedRequest&) {
    return respond(301, "", {{"location", "ftp://files.example/x"}});
  });
  auto c = client();
  struct Case {
    std::string url;
    std::string cause;
  };
  const Case cases[] = {
      {"ftp://files.example/x", "URL scheme is not allowed"},
      {"not a url", ""},
      {"/relative/path", ""},
      {"mailto:someone@example.com", "URL scheme is not allowed"},
      {server.origin() + "/to-ftp", "URL scheme is not allowed"},
  };
  for (const auto& k : cases) {
    auto r = fetch_only(c, k.url);
    ASSERT_FALSE(r) << k.url;
    EXPECT_EQ(r.error().kind, Kind::BadUrl) << k.url;
    if (!k.cause.empty()) {
      EXPECT_EQ(r.error().cause, k.cause) << k.url;
    }
  }
}

// Each framing read as an image (bytes) and as a page (text), plain and over TLS.
TEST_F(FetchClientTest, BodyFramings) {
  const std::string head = status_line(200);
  std::string many_reads(70000, 'x');
  for (std::size_t i = 0; i < many_reads.size(); i += 1000) many_reads[i] = static_cast<char>('a' + i / 1000 % 26);
  struct Case {
    const char* name;
    Reply reply;
    std::optional<std::string> body;  // nullopt: BodyFailed
    // Over TLS the ending is a TCP close without close_notify: anyone on the path may have cut
    // the body there, so it fails.
    bool cut_over_tls = false;
  };
  const Case cases[] = {
      {"empty", respond(200, ""), ""},
      {"chunked",
       Reply{{head + "transfer-encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"}},
       "hello world"},
      {"until close_notify, then the close",
       Reply{{head + "\r\n", "all ", "of it"}, 0ms, Reply::Then::close_notify}, "all of it"},
      {"until a bare close", Reply{{head + "\r\n", "all ", "of it"}, 0ms, Reply::Then::close},
       "all of it", true},
      {"after early hints",
       Reply{
           {"HTTP/1.1 103 Early Hints\r\nlink: </s.css>\r\n\r\n", respond(200, "final").parts[0]}},
       "final"},
      {"cut short", Reply{{head + "content-length: 10\r\n\r\nabc"}, 0ms, Reply::Then::close},
       std::nullopt},
      // A body of known length is read past the parser: its first bytes wait in the HTTP buffer,
      // the rest comes from the stream into the same string, in many reads (TLS records).
      {"first bytes with the head",
       Reply{{head + "content-length: 11\r\n\r\nhello", " world"}, 20ms}, "hello world"},
      {"many reads", Reply{{head + "content-length: 70000\r\n\r\n" + many_reads.substr(0, 30000),
                            many_reads.substr(30000)}, 20ms},
       many_reads},
      {"cut short by close_notify",
       Reply{{head + "content-length: 10\r\n\r\nabc"}, 0ms, Reply::Then::close_notify}, std::nullopt},
      {"bad chunk size",
       Reply{{head + "transfer-encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n"}}, std::nullopt},
      {"chunked cut short",
       Reply{{head + "transfer-encoding: chunked\r\n\r\n5\r\nhel"}, 0ms, Reply::Then::close},
       std::nullopt},
  };
  // A read that waits for bytes that never come fails soon.
  FetchBounds bounds;
  bounds.body_idle = 2s;
  for (bool tls : {false, true}) {
    for (bool page : {false, true}) {
      for (const Case& k : cases) {
        HttpServer server([&](const RecordedRequest&) { return k.reply; },
                          tls ? std::optional(tls_files(trusted_pki())) : std::nullopt);
        auto c = client(bounds);
        auto read = get(c, server.origin("localhost") + "/", page);
        const std::string label = std::string(k.name) + (page ? ", a page" : ", an image") + (tls ? ", over TLS" : "");
        if (k.body && !(tls && k.cut_over_tls)) {
          ASSERT_TRUE(read) << label << ": " << read.error().to_string();
          EXPECT_EQ(*read, *k.body) << label;
        } else {
          ASSERT_FALSE(read) << label;
          EXPECT_EQ(read.error().kind, Kind::BodyFailed) << label;
          EXPECT_EQ(read.error().url, server.origin("localhost") + "/") << label;
        }
      }
    }
  }
}

// A large body of known length is read into a buffer a post gave back, every old byte of it
// overwritten; while a handling's client lives the pool keeps such buffers, and not after.
TEST_F(FetchClientTest, ALargeBodyIsReadIntoAGivenBackBufferWhole) {
  std::string image(300 * 1024, 'i');
  for (std::size_t i = 0; i < image.size(); i += 4096) image[i] = static_cast<char>('a' + i / 4096 % 26);
  HttpServer server([&](const RecordedRequest&) { return respond(200, image); }, tls_files(trusted_pki()));
  auto& pool = net::body_buffers();
  {
    auto c = client();
    std::string old(512 * 1024, 'Z');
    const char* where = old.data();
    pool.give_back(std::move(old));
    ASSERT_EQ(pool.kept_count(), 1u);
    auto read = get(c, server.origin("localhost") + "/", false);
    ASSERT_TRUE(read) << read.error().to_string();
    EXPECT_EQ(read->data(), where);
    EXPECT_TRUE(*read == image);
    EXPECT_EQ(pool.kept_count(), 0u);
    pool.give_back(std::move(*read));
    EXPECT_EQ(pool.kept_count(), 1u);
  }
  EXPECT_EQ(pool.kept_count(), 0u);
}

TEST_F(FetchClientTest, ReusesAConnectionOnlyAfterACompleteKeepAliveBody) {
  HttpServer server([](const RecordedRequest& r) {
    if (r.target == "/close") return respond(200, "bye", {{"connection", "close"}});
    if (r.target == "/short")
      return Reply{{status_line(200) + "content-length: 9\r\n\r\nabc"}, 0ms, Reply::Then::close};
    return respond(200, "ok");
  });
  auto c = client();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(get(c, server.origin() + "/a"));
  EXPECT_EQ(server.connections(), 1u);

  // A response fetched but never read leaves its connection out of the pool.
  ASSERT_TRUE(fetch_only(c, server.origin() + "/a"));
  ASSERT_TRUE(get(c, server.origin() + "/a"));
  EXPECT_EQ(server.connections(), 2u);

  ASSERT_TRUE(get(c, server.origin() + "/close"));
  ASSERT_TRUE(get(c, server.origin() + "/a"));
  EXPECT_EQ(server.connections(), 3u);

  ASSERT_FALSE(get(c, server.origin() + "/short"));
  ASSERT_TRUE(get(c, server.origin() + "/a"));
  EXPECT_EQ(server.connections(), 4u);

  // Another port is another pool key.
  HttpServer other([](const RecordedRequest&) { return respond(200, "other"); });
  ASSERT_TRUE(get(c, other.origin() + "/"));
  ASSERT_TRUE(get(c, server.origin() + "/a"));
  EXPECT_EQ(server.connections(), 4u);
  EXPECT_EQ(other.connections(), 1u);
}

// Connections are the process's: a client takes the one another client handed back. Nothing
// else passes: each request carries its own client's headers, and a redirect's referer stays
// with its own fetch.
TEST_F(FetchClientTest, ClientsShareConnectionsAndNothingElse) {
  HttpServer server([](const RecordedRequest& r) {
    if (r.target == "/moved") return respond(302, "", {{"location", "/a"}});
    return respond(200, "ok");
  });
  auto with_headers = [](std::vector<std::pair<std::string, std::string>> headers) {
    HeaderMap defaults;
    for (auto& [name, value] : headers) EXPECT_TRUE(defaults.insert(name, value));
    auto made = FetchClient::create(shared_transport(), defaults);
    if (!made) throw std::runtime_error(made.error().to_string());
    return std::move(*made);
  };
  auto first = with_headers({{"referer", "https://a.example/"}, {"cookie", "a=1"}});
  auto second = with_headers({{"referer", "https://b.example/"}});
  ASSERT_TRUE(get(first, server.origin() + "/moved"));
  ASSERT_TRUE(get(second, server.origin() + "/b"));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  const std::string host = "host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n\r\n";
  EXPECT_EQ(requests[1].raw, "GET /a HTTP/1.1\r\naccept: */*\r\nreferer: " + server.origin() +
                                 "/moved\r\ncookie: a=1\r\n" + host);
  EXPECT_EQ(requests[2].raw, "GET /b HTTP/1.1\r\naccept: */*\r\nreferer: https://b.example/\r\n" + host);
  EXPECT_EQ(server.connections(), 1u);
  EXPECT_EQ(requests[2].connection, requests[0].connection);
}

// At most 16 requests to a host at once: a burst of 20 clients opens 16 connections, and the
// other 4 requests wait for one of them to come back.
TEST_F(FetchClientTest, ABurstOpensAtMost16ConnectionsToAHost) {
  constexpr int clients = 20;
  HttpServer server([](const RecordedRequest& r) {
    // The body after a pause, so that the whole burst is under way before any answer ends.
    return Reply{{status_line(200) + "content-length: " + std::to_string(r.target.size()) + "\r\n\r\n", r.target},
                 100ms};
  });
  std::vector<FetchClient> burst;
  for (int i = 0; i < clients; ++i) burst.push_back(client());
  std::vector<std::optional<FetchResult<std::string>>> got(clients);
  auto& context = test_context();
  context.restart();
  for (int i = 0; i < clients; ++i)
    boost::asio::co_spawn(
        context,
        [&, i]() -> boost::asio::awaitable<void> {
          auto response = co_await burst[i].fetch(server.origin() + "/" + std::to_string(i));
          if (!response) {
            got[i].emplace(response.error());
            co_return;
          }
          got[i].emplace(co_await burst[i].read_bytes(std::move(*response)));
        },
        [](std::exception_ptr e) {
          if (e) std::rethrow_exception(e);
        });
  context.run();
  for (int i = 0; i < clients; ++i) {
    ASSERT_TRUE(got[i] && *got[i]) << i;
    EXPECT_EQ(**got[i], "/" + std::to_string(i));
  }
  EXPECT_EQ(server.connections(), 16u);
}

// Bytes of a second answer that arrive with the first one's end stay behind somewhere: a
// connection holding any of them is not reused, or they would be read as the next answer.
TEST_F(FetchClientTest, LeftoverBytesAfterABodyKeepItsConnectionOutOfThePool) {
  const std::string stale = status_line(200) + "content-length: 5\r\n\r\nstale";
  // An answer of exactly `size` bytes.
  auto answer_of = [](std::size_t size) {
    const std::string head = status_line(200) + "content-length: ";
    std::string body(size - head.size() - 4 - 3, 'x');  // the length's 3 digits, then the blank line
    std::string answer = head + std::to_string(body.size()) + "\r\n\r\n" + body;
    EXPECT_EQ(answer.size(), size);
    return answer;
  };
  struct Case {
    const char* name;
    Reply pair;  // the answer to /pair, and what follows it
    std::size_t body_size = 2;
  };
  const Case cases[] = {
      // The whole of both in one read: the rest of the second waits in the HTTP buffer.
      {"in the HTTP buffer", Reply{{respond(200, "ok").parts[0] + stale}}},
      // One TLS record; the first answer fills the first read of a new connection (Beast reads
      // 512 bytes into an empty buffer), so the second answer's bytes stay decrypted in OpenSSL.
      {"held by OpenSSL", Reply{{answer_of(512) + stale}},
       512 - (status_line(200) + "content-length: 000\r\n\r\n").size()},
      // Two TLS records in one TCP segment: the second waits, not yet decrypted, in the stream.
      {"a record not yet decrypted", Reply{{respond(200, "ok").parts[0], stale}, 0ms, Reply::Then::keep_open, true}},
      // A body read past the HTTP parser, to its last byte, with the second answer right behind
      // it: no read takes more than the body, so the second answer stays on the connection.
      {"after a body of many reads", Reply{{respond(200, std::string(40000, 'y')).parts[0] + stale}}, 40000},
  };
  for (bool tls : {false, true}) {
    for (const Case& k : cases) {
      HttpServer server(
          [&](const RecordedRequest& r) { return r.target == "/pair" ? k.pair : respond(200, "fresh"); },
          tls ? std::optional(tls_files(trusted_pki())) : std::nullopt);
      const std::string label = std::string(k.name) + (tls ? ", over TLS" : "");
      // The next request is another client's: the pool is the process's.
      auto c = client();
      auto other = client();
      auto first = get(c, server.origin("localhost") + "/pair", false);
      ASSERT_TRUE(first) << label << ": " << first.error().to_string();
      EXPECT_EQ(first->size(), k.body_size) << label;
      auto next = get(other, server.origin("localhost") + "/next");
      ASSERT_TRUE(next) << label << ": " << next.error().to_string();
      EXPECT_EQ(*next, "fresh") << label;
      EXPECT_EQ(server.connections(), 2u) << label;
    }
  }
}

TEST_F(FetchClientTest, APooledConnectionFoundClosedIsRetriedOnceOnAFreshOne) {
  // The server's answer to the n-th request of each connection, counted from 0.
  enum class Second { drop, half_answer };
  for (Second second : {Second::drop, Second::half_answer}) {
    std::mutex mutex;
    std::map<std::size_t, int> seen;  // requests per connection
    HttpServer server([&](const RecordedRequest& r) {
      std::lock_guard lock(mutex);
      if (seen[r.connection]++ == 0) return respond(200, "ok");
      // The connection was idle in the pool: the server closes it on the next request, before
      // answering, as one whose keep-alive timer fired as the request arrived.
      if (second == Second::drop) return Reply{{}, 0ms, Reply::Then::close};
      return Reply{{"HTTP/1.1 200 OK\r\ncontent-le"}, 0ms, Reply::Then::close};
    });
    auto c = client();
    ASSERT_TRUE(get(c, server.origin() + "/1"));
    auto again = get(c, server.origin() + "/2");
    if (second == Second::drop) {
      ASSERT_TRUE(again) << again.error().to_string();
      EXPECT_EQ(*again, "ok");
      // Exactly one retry, on a fresh connection.
      EXPECT_EQ(server.requests().size(), 3u);
      EXPECT_EQ(server.connections(), 2u);
    } else {
      // Part of an answer had come: the server may have acted on the request. No retry.
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().kind, Kind::TransportFailed);
      EXPECT_EQ(server.requests().size(), 2u);
      EXPECT_EQ(server.connections(), 1u);
    }
  }

  // A fresh connection closed before any answer byte is not retried either.
  HttpServer mute([](const RecordedRequest&) { return Reply{{}, 0ms, Reply::Then::close}; });
  auto c = client();
  auto closed = fetch_only(c, mute.origin() + "/");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().cause, "exchange with 127.0.0.1:" + std::to_string(mute.port()) + ": end of stream");
  EXPECT_EQ(mute.requests().size(), 1u);
  EXPECT_EQ(mute.connections(), 1u);
}

TEST_F(FetchClientTest, TlsVerifiesTheServerByNameAndAddress) {
  HttpServer good([](const RecordedRequest&) { return respond(200, "secret"); },
                  tls_files(trusted_pki()));
  auto c = client();
  for (const char* host : {"localhost", "127.0.0.1"}) {
    auto text = get(c, good.origin(host) + "/");
    ASSERT_TRUE(text) << host << ": " << text.error().to_string();
    EXPECT_EQ(*text, "secret");
  }

  // Signed by the trusted CA, but for another name; then a certificate from an unknown CA.
  const auto& other_name = trusted().other_name;
  const auto unknown_ca = test::make_test_pki({"localhost"}, {"127.0.0.1"});
  struct Case {
    test::TestPki pki;
    std::string host;
    std::string reason;
  };
  const Case cases[] = {
      {other_name, "localhost", "hostname mismatch"},
      {other_name, "127.0.0.1", "IP address mismatch"},
      {unknown_ca, "localhost", "unable to get local issuer certificate"},
  };
  for (const Case& k : cases) {
    HttpServer server([](const RecordedRequest&) { return respond(200, "x"); }, tls_files(k.pki));
    auto r = fetch_only(c, server.origin(k.host) + "/");
    ASSERT_FALSE(r) << k.host;
    EXPECT_EQ(r.error().kind, Kind::TransportFailed);
    EXPECT_NE(r.error().cause.find(k.reason), std::string::npos) << r.error().cause;
    EXPECT_TRUE(server.requests().empty());
  }
}

TEST_F(FetchClientTest, TransportFailuresNameTheirCause) {
  auto c = client();
  // A port that was just free: connection refused.
  std::string closed_origin;
  {
    HttpServer gone([](const RecordedRequest&) { return respond(200, ""); });
    closed_origin = gone.origin();
  }
  auto refused = fetch_only(c, closed_origin + "/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::TransportFailed);
  EXPECT_NE(refused.error().cause.find("connecting to 127.0.0.1:"), std::string::npos)
      << refused.error().cause;

  auto unresolvable = fetch_only(c, "http://no-such-host.invalid/");
  ASSERT_FALSE(unresolvable);
  EXPECT_EQ(unresolvable.error().kind, Kind::TransportFailed);
  EXPECT_NE(unresolvable.error().cause.find("resolving no-such-host.invalid"), std::string::npos)
      << unresolvable.error().cause;

  // The server closes without answering.
  HttpServer mute([](const RecordedRequest&) { return Reply{{}, 0ms, Reply::Then::close}; });
  auto closed = fetch_only(c, mute.origin() + "/");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, Kind::TransportFailed);
  EXPECT_EQ(closed.error().url, mute.origin() + "/");
}

TEST_F(FetchClientTest, BoundsEndSilentAndEndlessServers) {
  FetchBounds bounds;
  bounds.connect = 200ms;
  bounds.head = 200ms;
  bounds.body_idle = 200ms;
  bounds.body_total = 600ms;
  bounds.max_body = 1024;
  const std::string head = status_line(200);

  // A server that accepts but never completes the TLS handshake.
  HttpServer no_handshake([](const RecordedRequest&) { return respond(200, ""); });
  auto c = client(bounds);
  auto r = fetch_only(c, "https://127.0.0.1:" + std::to_string(no_handshake.port()) + "/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::TransportFailed);
  EXPECT_EQ(r.error().cause, "TLS handshake with 127.0.0.1:" + std::to_string(no_handshake.port()) +
                                 ": timed out after 200 ms");

  HttpServer silent([](const RecordedRequest&) { return Reply{{}, 0ms, Reply::Then::go_silent}; });
  r = fetch_only(c, silent.origin() + "/");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::TransportFailed);
  EXPECT_NE(r.error().cause.find("no response head"), std::string::npos) << r.error().cause;

  struct Case {
    const char* name;
    Reply reply;
    std::string cause;
  };
  const Case cases[] = {
      {"stalls", Reply{{head + "content-length: 100\r\n\r\nabc"}, 0ms, Reply::Then::go_silent},
       "no body data for 200 ms"},
      {"declares too much", Reply{{head + "content-length: 4096\r\n\r\n", std::string(4096, 'x')}},
       "body of 4096 bytes is larger than 1024 bytes"},
      {"never ends",
       Reply{{head + "transfer-encoding: chunked\r\n\r\n",
              "100\r\n" + std::string(256, 'x') + "\r\n"},
             0ms,
             Reply::Then::repeat_last},
       "body larger than 1024 bytes"},
  };
  for (const Case& k : cases) {
    HttpServer server([&](const RecordedRequest&) { return k.reply; });
    auto bytes = get(c, server.origin() + "/", false);
    ASSERT_FALSE(bytes) << k.name;
    EXPECT_EQ(bytes.error().kind, Kind::BodyFailed) << k.name;
    EXPECT_EQ(bytes.error().cause, k.cause) << k.name;
  }

  // Text has a bound of its own: the same body passes as bytes but not as text.
  bounds.max_text_body = 512;
  auto text_bound = client(bounds);
  HttpServer page([&](const RecordedRequest&) { return respond(200, std::string(600, 'p')); });
  auto as_bytes = get(text_bound, page.origin() + "/", false);
  ASSERT_TRUE(as_bytes) << as_bytes.error().to_string();
  EXPECT_EQ(as_bytes->size(), 600u);
  auto as_text = get(text_bound, page.origin() + "/");
  ASSERT_FALSE(as_text);
  EXPECT_EQ(as_text.error().cause, "body of 600 bytes is larger than 512 bytes");

  // Steady progress does not outlast the whole-body bound.
  bounds.body_idle = 5s;
  bounds.body_total = 300ms;
  bounds.max_body = FetchBounds{}.max_body;
  auto patient = client(bounds);
  HttpServer trickle([&](const RecordedRequest&) {
    return Reply{{head + "content-length: 100000\r\n\r\n", "x"}, 10ms, Reply::Then::repeat_last};
  });
  auto bytes = get(patient, trickle.origin() + "/", false);
  ASSERT_FALSE(bytes);
  EXPECT_EQ(bytes.error().kind, Kind::BodyFailed);
  EXPECT_EQ(bytes.error().cause, "body not complete within 300 ms");
}

TEST(FetchErrorTest, TextNamesKindUrlAndCause) {
  EXPECT_EQ((FetchError{Kind::BadUrl, "ftp://x/", "URL scheme is not allowed"}.to_string()),
            "BadUrl ftp://x/: URL scheme is not allowed");
  EXPECT_EQ((FetchError{Kind::SetupFailed, "", "no context"}.to_string()),
            "SetupFailed: no context");
}

}  // namespace
}  // namespace corvane::fetch
