/*
 * Runs the page extraction against a local HTTP server and checks the outcome, the converted keys,
 * the log lines and the requests made. Most tests fill a Site with fixed replies and call handle,
 * which builds a fresh client, runs extract_page to its end, converts the entries one by one and
 * folds the result into a Handled that compares as plain strings. Site records what it was asked
 * and when, so a test can also prove that a request was not made. The pause after a 429 is the one
 * state that handlings may share: a test that wants it passes its own SitePause, otherwise each
 * handling gets a fresh one.
 */
#include "page/page_extraction.h"

#include "page/api_record.h"
#include "fetch/fetch_transport.h"
#include "net/tls_context.h"

#include "support/http_server.h"
#include "support/log_capture.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace corvane::page {
namespace {

using test::HttpServer;
using test::LogCapture;
using test::RecordedRequest;
using test::Reply;
using test::respond;

// Opened in binary, so that the bytes compare exactly with what is served or logged. A missing
// file fails the expectation but does not stop the test: the caller goes on with an empty string.
std::string read_fixture(const std::string& name, const std::string& folder = "pages") {
  std::ifstream in(std::string(CORVANE_TEST_DATA_DIR) + "/" + folder + "/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Drives one coroutine to its end on the calling thread: io.run() returns once the context has no
// work left, and only then is the future read. An exception thrown in the task comes out of get().
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  // A context that ran out of work stays stopped; without the restart, a later run() on it would
  // return at once.
  io.restart();
  return result.get();
}

// Parsed once, at the first call, and then shared by reference. The result is dereferenced
// unchecked, which holds as long as the literal is a valid selector.
const Selector& preload_selector() {
  static const Selector selector = *Selector::parse("#meta-preload-data");
  return selector;
}

fetch::FetchClient make_client() {
  fetch::FetchBounds bounds;
  bounds.connect = std::chrono::seconds(5);
  bounds.head = std::chrono::seconds(5);
  bounds.body_idle = std::chrono::seconds(5);
  bounds.body_total = std::chrono::seconds(20);
  // A transport of its own: its pooled connections and request slots belong to the io_context of
  // the handling, which goes after the client.
  const auto transport = *fetch::FetchTransport::create(net::TrustRoots::load());
  // The insertion happens inside the expectation, so the line is setup as much as check: without
  // it the requests would carry no referer, and the raw API request compared further down would
  // differ.
  fetch::HeaderMap headers;
  EXPECT_TRUE(headers.insert("referer", "https://www.pixiv.net/"));
  return std::move(*fetch::FetchClient::create(transport, headers, bounds));
}

// The element goes into the head as it stands. The caller picks the attribute quotes, and must
// write the content so that it does not end the attribute early.
std::string page_with(std::string_view element) {
  return "<!DOCTYPE html><html><head><title>t</title>" + std::string(element) + "</head><body></body></html>";
}

// A record in the preload JSON, with its quotes written as character references.
std::string record_json(std::string_view id, std::string_view title) {
  // Doubled braces come out single, and the id is also the tail of each URL: id 9 gives "m9",
  // "t9", "s9", "r9" and "o9". The title is pasted in unescaped, so a quote in it has to arrive as
  // a JSON escape already.
  return fmt::format(
      R"({{"id":"{0}","title":"{1}","urls":{{"mini":"m{0}","thumb":"t{0}","small":"s{0}","regular":"r{0}","original":"o{0}"}}}})",
      id, title);
}

// Makes JSON fit for an HTML attribute by turning each double quote into a character reference.
// Apostrophes stay as they are, so content holding one needs an attribute in double quotes, as the
// page of /artworks/10 has.
std::string quoted_references(std::string json) {
  std::string out;
  for (char c : json) out += c == '"' ? std::string("&quot;") : std::string(1, c);
  return out;
}

// The text a converted record is expected to log, after its level word. It follows the URLs of
// record_json, so the same id given to both yields a matching pair. The title is the escaped form:
// it's "x" must be passed with a backslash before the apostrophe and before both quotes.
std::string rendering(std::string_view id, std::string_view title) {
  return fmt::format(
      "Illust {{\n    id: \"{0}\",\n    title: \"{1}\",\n    urls: Urls {{\n        mini: \"m{0}\",\n"
      "        thumb: \"t{0}\",\n        small: \"s{0}\",\n        regular: \"r{0}\",\n"
      "        original: \"o{0}\",\n    }},\n}}",
      id, title);
}

// Serves fixed replies by request target.
class Site {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Site(std::map<std::string, Reply> replies)
      : replies_(std::move(replies)),
        server_([this](const RecordedRequest& request) {
          {
            // The lock covers only the push, not the lookup below: arrivals are read by the test
            // while the server may be answering, whereas the replies are not changed after
            // construction.
            std::lock_guard lock{mutex_};
            arrivals_.push_back(Clock::now());
          }
          // The whole target must match, query included. Anything not listed gets a 500, so a test
          // that leaves out an API reply is in effect testing an API that fails.
          auto it = replies_.find(request.target);
          return it != replies_.end() ? it->second : respond(500, "no such page");
        }) {}

  std::string origin() const { return server_.origin(); }
  std::string link(std::string_view target) const { return origin() + std::string(target); }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }
  // When each request arrived, in order.
  std::vector<Clock::time_point> arrivals() const {
    std::lock_guard lock{mutex_};
    return arrivals_;
  }

 private:
  std::map<std::string, Reply> replies_;
  mutable std::mutex mutex_;
  std::vector<Clock::time_point> arrivals_;
  // Declared last on purpose: the handler uses the members above, so they must exist before the
  // server does, and they outlive it since members are destroyed in reverse order.
  HttpServer server_;
};

// Extraction and conversion of every entry, as the handler drives them.
struct Handled {
  std::string outcome;            // "entries", "skipped" or "ended: <place>: <error>"
  std::vector<std::string> keys;  // converted entries, in order
  // Captured records as text, the level word first: "INFO ..." or "WARN ...".
  std::vector<std::string> log;
};

// `pause`: pixiv's pause shared with other handlings; a fresh one when null.
Handled handle(const std::string& link, const std::string& origin, SitePause* pause = nullptr) {
  boost::asio::io_context io;  // outlives the client's pooled connections
  fetch::FetchClient client = make_client();
  SitePause own_pause{std::chrono::seconds(5)};
  // Created before the extraction starts, so that lines logged while the page is fetched are
  // caught as well as those of the conversion.
  LogCapture capture;
  Handled handled;
  // The outcome is a variant. Entries and a failure are told apart by the two get_if calls, and
  // whatever else it holds counts as a skipped link.
  PageOutcome outcome = run(io, extract_page(link, origin, client, preload_selector(), pause ? *pause : own_pause));
  if (auto* entries = std::get_if<PageEntries>(&outcome)) {
    handled.outcome = "entries";
    for (const auto& [key, value] : entries->illust()) {
      auto illust = convert_entry(key, value);
      if (!illust) {
        // The first entry that fails replaces the outcome and ends the loop. Keys converted before
        // it stay in the list, so a test can see how far the handling came.
        handled.outcome = "ended: " + illust.error().place + ": " + illust.error().error;
        break;
      }
      handled.keys.push_back(key);
    }
  } else if (auto* end = std::get_if<PageFailure>(&outcome)) {
    handled.outcome = "ended: " + end->place + ": " + end->error;
  } else {
    handled.outcome = "skipped";
  }
  handled.log = capture.records();
  return handled;
}

// Serves the three fixtures as /artworks/1 to /artworks/3 and compares what each logs with the
// .expected file beside it. The order of the records counts, because the lines are joined as they
// were logged.
TEST(ExtractPage, FixturePagesGiveTheirRecordsInKeyOrder) {
  const std::vector<std::string> names = {"small", "realistic", "large"};
  std::map<std::string, Reply> replies;
  for (std::size_t i = 0; i < names.size(); ++i)
    replies["/artworks/" + std::to_string(i + 1)] =
        respond(200, read_fixture(names[i] + ".html"), {{"content-type", "text/html; charset=UTF-8"}});
  Site site(std::move(replies));
  for (std::size_t i = 0; i < names.size(); ++i) {
    const Handled handled = handle(site.link("/artworks/" + std::to_string(i + 1)), site.origin());
    EXPECT_EQ(handled.outcome, "entries") << names[i];
    std::string rendered;
    for (const std::string& record : handled.log) {
      // With a start position of 0, rfind can match only at the front, so this is a prefix test.
      // It is an ASSERT because the substr(5) after it relies on the five characters of "INFO "
      // being there.
      ASSERT_EQ(record.rfind("INFO ", 0), 0u) << record;
      rendered += record.substr(5) + "\n";
    }
    EXPECT_EQ(rendered, read_fixture(names[i] + ".expected")) << names[i];
  }
  // Each page answered for itself: the API was never asked.
  EXPECT_EQ(site.requests().size(), names.size());
}

// Each target stands for one shape of page, and the table of cases below gives its outcome, keys
// and log. No API reply is listed, so where the page has no element the API request is answered
// 500 and the link is skipped.
TEST(ExtractPage, OutcomesAndLogLines) {
  // Written with 9 before 10, yet expected back as 10, 9: the keys are ordered as strings, and "1"
  // sorts before "9".
  const std::string two = "{\"illust\":{\"9\":" + record_json("9", "nine") + ",\"10\":" + record_json("10", "ten") + "}}";
  std::map<std::string, Reply> replies = {
      {"/artworks/1", respond(404, "<html><body><h1>Not Found</h1></body></html>")},
      {"/artworks/2", respond(200, page_with("<meta id=meta-preload-data><meta id=meta-preload-data content='{}'>"))},
      {"/artworks/3", respond(200, page_with("<meta id=meta-preload-data content=''>"))},
      {"/artworks/4", respond(200, page_with("<meta id=meta-preload-data content='{} x'>"))},
      {"/artworks/5", respond(200, page_with("<meta id=meta-preload-data content='[]'>"))},
      {"/artworks/6", respond(200, page_with("<meta id=meta-preload-data content='{\"Illust\":{}}'>"))},
      {"/artworks/7", respond(200, page_with("<meta id=meta-preload-data content='{\"illust\":\"x\"}'>"))},
      {"/artworks/8", respond(500, page_with("<meta id=meta-preload-data content='{\"illust\":{}}'>"))},
      {"/artworks/9", respond(200, page_with("<meta id=meta-preload-data content='" + quoted_references(two) + "'>"))},
      {"/artworks/10",
       respond(200, page_with("<meta id=meta-preload-data content=\"" +
                              quoted_references("{\"illust\":{\"k\":" + record_json("42", R"(it's \"x\")") + "}}") + "\">"))},
      {"/artworks/11",
       respond(200, page_with("<meta id=meta-preload-data content='{\"illust\":{\"1\":" + record_json("1", "one") +
                              ",\"2\":{\"id\":\"2\",\"title\":\"two\"}}}'>"))},
      // The body breaks off after a few bytes: read as an empty page.
      {"/artworks/12",
       Reply{{test::status_line(200, {{"content-length", "100000"}}) + "\r\n<html><meta id=meta-preload-data content='{}'>"},
             std::chrono::milliseconds(0), Reply::Then::close}},
  };
  Site site(std::move(replies));
  auto link = [&](const char* target) { return site.link(target); };

  struct Case {
    const char* target;
    std::string outcome;
    std::vector<std::string> keys;
    std::vector<std::string> log;
  };
  // Some rows pin less obvious rules. In /artworks/2 only the first matching element counts,
  // though the second has content. In /artworks/4 the column is that of the stray x, the fourth
  // character of "{} x". /artworks/8 is read in spite of its status 500, and its empty object
  // gives entries with no keys. In /artworks/11 the first record is converted and logged before
  // the second ends the handling.
  const std::vector<Case> cases = {
      {"/artworks/1", "skipped", {}, {"WARN Could not find presentation element in " + link("/artworks/1")}},
      {"/artworks/12", "skipped", {}, {"WARN Could not find presentation element in " + link("/artworks/12")}},
      {"/artworks/2", "skipped", {}, {"WARN Could not find img src in " + link("/artworks/2")}},
      {"/artworks/3", "skipped", {}, {"WARN Failed to parse json: EOF while parsing a value at line 1 column 0"}},
      {"/artworks/4", "skipped", {}, {"WARN Failed to parse json: trailing characters at line 1 column 4"}},
      {"/artworks/5", "ended: reading the page: the preload JSON of " + link("/artworks/5") + " is not an object", {}, {}},
      {"/artworks/6",
       "ended: reading the page: the preload JSON of " + link("/artworks/6") + " has no \"illust\" member", {}, {}},
      {"/artworks/7",
       "ended: reading the page: the preload JSON of " + link("/artworks/7") +
           " has an \"illust\" member that is not an object",
       {},
       {}},
      {"/artworks/8", "entries", {}, {}},
      {"/artworks/9", "entries", {"10", "9"}, {"INFO " + rendering("10", "ten"), "INFO " + rendering("9", "nine")}},
      {"/artworks/10", "entries", {"k"}, {"INFO " + rendering("42", R"(it\'s \"x\")")}},
      {"/artworks/11", "ended: converting entry 2: missing field `urls`", {"1"}, {"INFO " + rendering("1", "one")}},
  };
  for (const Case& c : cases) {
    const Handled handled = handle(link(c.target), site.origin());
    EXPECT_EQ(handled.outcome, c.outcome) << c.target;
    EXPECT_EQ(handled.keys, c.keys) << c.target;
    EXPECT_EQ(handled.log, c.log) << c.target;
  }
}

// Whatever the word carries after the number, only the canonical address is requested, and the
// lines name the link as written; a link without a number requests nothing.
TEST(ExtractPage, OnlyTheCanonicalAddressIsRequested) {
  Site site({});  // every request is answered 500: no element, no API record
  struct Case {
    std::string written;                // after the origin
    std::vector<std::string> requested;  // targets, in order
  };
  const std::vector<Case> cases = {
      {"/artworks/5/../../any/path?x=1", {"/artworks/5", "/ajax/illust/5"}},
      {"/artworks/5/%2e%2e/%2E%2E/x", {"/artworks/5", "/ajax/illust/5"}},
      {"/en/artworks/6?lang=en&p=2", {"/en/artworks/6", "/ajax/illust/6"}},
      {"/artworks/7#../../x", {"/artworks/7", "/ajax/illust/7"}},
      {"/artworks/8)", {"/artworks/8", "/ajax/illust/8"}},
      {"/artworks/9\n@everyone", {"/artworks/9", "/ajax/illust/9"}},
      {"/artworks/10@127.0.0.1:1/", {"/artworks/10", "/ajax/illust/10"}},
      {"/artworks/", {}},
      {"/artworks/../../any/path", {}},
      {"/en/artworks/?id=5", {}},
      {"/artworks/x5", {}},
  };
  // The server's list of requests grows over all cases. This index marks where the current case
  // starts, so that only its own targets are compared.
  std::size_t seen = 0;
  for (const Case& c : cases) {
    const std::string written = site.link(c.written);
    const Handled handled = handle(written, site.origin());
    EXPECT_EQ(handled.outcome, "skipped") << c.written;
    EXPECT_EQ(handled.log, std::vector<std::string>{"WARN Could not find presentation element in " + written})
        << c.written;
    const auto requests = site.requests();
    std::vector<std::string> requested;
    for (std::size_t i = seen; i < requests.size(); ++i) requested.push_back(requests[i].target);
    seen = requests.size();
    EXPECT_EQ(requested, c.requested) << c.written;
  }
}

// Pages without the element: the artwork API's answers, as recorded, and the shapes around them.
TEST(ExtractPage, ArtworkApiStandsInForAPageWithoutTheElement) {
  const auto json = [](unsigned status, std::string body) {
    return respond(status, std::move(body), {{"content-type", "application/json; charset=utf-8"}});
  };
  // The space splits the intended id: the element has the id "meta-preload" and a separate
  // attribute "data", so the selector finds nothing although the page looks almost right.
  const std::string no_element = page_with("<meta id=meta-preload data content=x>");
  // Apart from the recorded answers, each reply breaks one condition. For example, 5 reports an
  // error beside usable URLs, 8 has no "error" member, 9 has a number for a URL, 11 is a complete
  // record under status 201, and 14 ends after 14 of its announced 1000 bytes. Reply 13 has just
  // enough to be accepted as a record, and fails only at conversion, where `mini` is missing.
  std::map<std::string, Reply> replies = {
      {"/ajax/illust/114245433", json(200, read_fixture("public.json", "api"))},
      {"/ajax/illust/2", json(200, read_fixture("logged_in_only.json", "api"))},
      {"/ajax/illust/3", json(404, read_fixture("deleted.json", "api"))},
      {"/ajax/illust/4", respond(403, read_fixture("refused.html", "api"), {{"content-type", "text/html"}})},
      {"/ajax/illust/5", json(200, R"({"error":true,"message":"","body":{"urls":{"regular":"r"}}})")},
      {"/ajax/illust/6", json(200, R"({"error":false,"message":"","body":[]})")},
      {"/ajax/illust/7", json(200, R"({"error":false,"body":{"urls":{"regular":"r"}}} x)")},
      {"/ajax/illust/8", json(200, R"({"body":{"urls":{"regular":"r"}}})")},
      {"/ajax/illust/9", json(200, R"({"error":false,"body":{"urls":{"regular":7}}})")},
      {"/ajax/illust/10", json(200, R"({"error":false,"body":{"urls":null}})")},
      {"/ajax/illust/11", json(201, R"({"error":false,"body":)" + record_json("11", "t") + "}")},
      // The record's own id is not the key: the link's number is.
      {"/ajax/illust/12", json(200, R"({"error":false,"body":)" + record_json("99", "t") + "}")},
      {"/ajax/illust/13", json(200, R"({"error":false,"body":{"id":"13","urls":{"regular":"r"}}})")},
      {"/ajax/illust/14",
       Reply{{test::status_line(200, {{"content-length", "1000"}}) + "\r\n{\"error\":false"}, std::chrono::milliseconds(0),
             Reply::Then::close}},
  };
  for (int n : {114245433, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15})
    replies["/artworks/" + std::to_string(n)] = respond(200, no_element);
  replies["/en/artworks/2"] = respond(200, no_element);
  Site site(std::move(replies));
  const auto link = [&](std::string target) { return site.link(target); };
  const std::string not_found = "WARN Could not find presentation element in ";

  const std::string public_rendering =
      "INFO Illust {\n    id: \"114245433\",\n    title: \"Winter light\",\n    urls: Urls {\n"
      "        mini: \"https://i.pximg.net/c/48x48/img-master/img/2023/12/15/17/24/21/114245433_p0_square1200.jpg\",\n"
      "        thumb: \"https://i.pximg.net/c/250x250_80_a2/img-master/img/2023/12/15/17/24/21/114245433_p0_square1200.jpg\",\n"
      "        small: \"https://i.pximg.net/c/540x540_70/img-master/img/2023/12/15/17/24/21/114245433_p0_master1200.jpg\",\n"
      "        regular: \"https://i.pximg.net/img-master/img/2023/12/15/17/24/21/114245433_p0_master1200.jpg\",\n"
      "        original: \"https://i.pximg.net/img-original/img/2023/12/15/17/24/21/114245433_p0.png\",\n    },\n}";
  struct Case {
    std::string written;
    std::string outcome;
    std::vector<std::string> keys;
    std::vector<std::string> log;
  };
  const std::vector<Case> cases = {
      {"/artworks/114245433?p=1", "entries", {"114245433"}, {public_rendering}},
      {"/en/artworks/2", "skipped", {}, {"WARN Artwork 2 is shown only to logged-in visitors: " + link("/en/artworks/2")}},
      {"/artworks/3", "skipped", {}, {not_found + link("/artworks/3")}},
      {"/artworks/4", "skipped", {}, {not_found + link("/artworks/4")}},
      {"/artworks/5", "skipped", {}, {not_found + link("/artworks/5")}},
      {"/artworks/6", "skipped", {}, {not_found + link("/artworks/6")}},
      {"/artworks/7", "skipped", {}, {not_found + link("/artworks/7")}},
      {"/artworks/8", "skipped", {}, {not_found + link("/artworks/8")}},
      {"/artworks/9", "skipped", {}, {not_found + link("/artworks/9")}},
      {"/artworks/10", "skipped", {}, {not_found + link("/artworks/10")}},
      {"/artworks/11", "skipped", {}, {not_found + link("/artworks/11")}},
      {"/artworks/12", "entries", {"12"}, {"INFO " + rendering("99", "t")}},
      {"/artworks/13", "ended: converting entry 13: missing field `mini`", {}, {}},
      {"/artworks/14", "skipped", {}, {not_found + link("/artworks/14")}},
      {"/artworks/15", "skipped", {}, {not_found + link("/artworks/15")}},  // the API answers 500
  };
  for (const Case& c : cases) {
    const Handled handled = handle(link(c.written), site.origin());
    EXPECT_EQ(handled.outcome, c.outcome) << c.written;
    EXPECT_EQ(handled.keys, c.keys) << c.written;
    EXPECT_EQ(handled.log, c.log) << c.written;
  }

  // The API request alone carries the JSON accept and the browser's user-agent, beside the
  // client's referer; the page request before it keeps the client's own headers.
  const auto requests = site.requests();
  // Guards the indexing below. The first two requests belong to the first case, since the cases
  // run in order and each handling ends before the next begins.
  ASSERT_GE(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/artworks/114245433");
  EXPECT_EQ(requests[0].header("accept"), "*/*");
  EXPECT_EQ(requests[0].header("user-agent"), "");
  EXPECT_EQ(requests[1].raw, "GET /ajax/illust/114245433 HTTP/1.1\r\naccept: application/json\r\n"
                             "referer: https://www.pixiv.net/\r\nuser-agent: " + std::string(API_USER_AGENT) +
                                 "\r\nhost: " + site.origin().substr(7) + "\r\n\r\n");
}

// pixiv's refusals, at the page and at the API: a 429, or a bot check (403 or 503 with
// "cf-mitigated: challenge", or from cloudflare with an HTML body). Other refusals read as before.
TEST(ExtractPage, PixivsRefusalsAreWarnedAndTheLinkSkipped) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const Headers html = {{"content-type", "text/html; charset=UTF-8"}};
  const Headers cloudflare_html = {{"server", "cloudflare"}, {"content-type", "text/html; charset=UTF-8"}};
  const Headers challenge = {{"cf-mitigated", "challenge"}, {"content-type", "application/json"}};
  const std::string no_element = page_with("<meta id=other>");
  const std::string refused = read_fixture("refused.html", "api");
  struct Case {
    std::string target;
    Reply page;
    std::optional<Reply> api;  // asked only when the page is read and has no element
    std::string line;          // after "WARN " and before the link: the warn line
    // One when the page itself is refused, since the API is then not asked; two when the handling
    // went on to the API.
    std::size_t requests;
  };
  // The last three rows each miss one part of the rule: 7 has HTML but no cloudflare server, 8 has
  // cloudflare without HTML at the page and HTML without cloudflare at the API, and 9 has the
  // challenge header on a 404.
  const std::vector<Case> cases = {
      {"/artworks/1", respond(429, "", {{"retry-after", "0"}}), {}, "pixiv refused {}: 429", 1},
      {"/artworks/2", respond(403, refused, challenge), {}, "pixiv refused {}: 403", 1},
      {"/artworks/3", respond(503, refused, cloudflare_html), {}, "pixiv refused {}: 503", 1},
      {"/artworks/4", respond(200, no_element), respond(429, "{}"), "pixiv refused {}: 429", 2},
      {"/artworks/5", respond(200, no_element), respond(503, refused, challenge), "pixiv refused {}: 503", 2},
      {"/artworks/6", respond(200, no_element), respond(403, refused, cloudflare_html), "pixiv refused {}: 403", 2},
      // Not pixiv's refusals: read as they always were.
      {"/artworks/7", respond(403, refused, html), respond(403, refused, html),
       "Could not find presentation element in {}", 2},
      {"/artworks/8", respond(403, refused, {{"server", "cloudflare"}, {"content-type", "application/json"}}),
       respond(503, refused, {{"server", "nginx"}, {"content-type", "text/html"}}),
       "Could not find presentation element in {}", 2},
      {"/artworks/9", respond(200, no_element), respond(404, refused, {{"cf-mitigated", "challenge"}}),
       "Could not find presentation element in {}", 2},
  };
  std::map<std::string, Reply> replies;
  for (const Case& c : cases) {
    replies[c.target] = c.page;
    // The API target is built from what follows the last slash: "/artworks/4" becomes
    // "/ajax/illust/4".
    if (c.api) replies["/ajax/illust/" + c.target.substr(c.target.rfind('/') + 1)] = *c.api;
  }
  Site site(std::move(replies));
  std::size_t seen = 0;
  for (const Case& c : cases) {
    const std::string link = site.link(c.target);
    // No pause is passed, so each handling has its own: a 429 in one case cannot delay the next or
    // end it early.
    const Handled handled = handle(link, site.origin());
    EXPECT_EQ(handled.outcome, "skipped") << c.target;
    EXPECT_EQ(handled.log, std::vector<std::string>{"WARN " + fmt::format(fmt::runtime(c.line), link)}) << c.target;
    EXPECT_EQ(site.requests().size() - seen, c.requests) << c.target;
    seen = site.requests().size();
  }
}

// After a 429, every later request waits for the Retry-After that pixiv named, and a handling that
// would wait longer than a request waits ends at once, without a request.
TEST(ExtractPage, AfterA429TheNextHandlingWaits) {
  const std::string one = page_with("<meta id=meta-preload-data content='{\"illust\":{\"1\":" +
                                    record_json("1", "one") + "}}'>");
  Site site({
      {"/artworks/1", respond(200, page_with("<meta id=other>"))},
      {"/ajax/illust/1", respond(429, "", {{"retry-after", "1"}})},
      {"/artworks/2", respond(200, one)},
      {"/artworks/3", respond(429, "", {{"retry-after", "600"}})},
  });
  // One pause for all four handlings; with a fresh one in each, the second would not wait and the
  // last would make its request.
  SitePause pause{std::chrono::seconds(5)};
  EXPECT_EQ(handle(site.link("/artworks/1"), site.origin(), &pause).outcome, "skipped");
  EXPECT_EQ(handle(site.link("/artworks/2"), site.origin(), &pause).outcome, "entries");
  // The three arrivals are the page of 1, its API request with the 429, and the page of 2. The gap
  // is therefore taken between the last two; the 429 arrived before it was answered, so the gap
  // cannot fall short of the named second.
  auto arrivals = site.arrivals();
  ASSERT_EQ(arrivals.size(), 3u);
  EXPECT_GE(arrivals[2] - arrivals[1], std::chrono::seconds(1));  // the page waited for the API's pause

  EXPECT_EQ(handle(site.link("/artworks/3"), site.origin(), &pause).outcome, "skipped");
  const Handled ended = handle(site.link("/artworks/2"), site.origin(), &pause);
  // The remaining time is allowed to read 590 to 600 s, which leaves room for a slow machine
  // between the 429 and this handling.
  static const std::regex expected(
      R"(ended: waiting for pixiv: pixiv's pause after a 429 ends in (600|59\d) s, later than a request may wait \(5 s\))");
  EXPECT_TRUE(std::regex_match(ended.outcome, expected)) << ended.outcome;
  EXPECT_TRUE(ended.log.empty());
  // Three requests from before and the one for /artworks/3: the handling that ended at once added
  // none.
  EXPECT_EQ(site.requests().size(), 4u);
}

// The page list is asked only for a work of several pages when more than one is wanted; a list
// that cannot be had leaves the record's own page, with a warn line, and a 429 pauses the process.
TEST(ListPages, AskedOnlyWhenItCanAddAPageAndRefusedAsTheRecordIs) {
  const std::string list = R"({"error":false,"body":[{"urls":{"regular":"r0","original":"o0"}},)"
                           R"({"urls":{"regular":"r1","original":"o1"}}]})";
  Site site({
      {"/ajax/illust/5/pages", respond(200, list)},
      {"/ajax/illust/6/pages", respond(429, "", {{"retry-after", "2"}})},
  });
  // Builds a record whose own page has URLs found in no list, so the result shows where the pages
  // came from. `count` is the number of pages the record claims, `wanted` the number asked for.
  // The context is declared before the client and so outlives its pooled connections.
  auto pages_of = [&](std::string id, std::uint64_t count, std::size_t wanted, SitePause& pause) {
    boost::asio::io_context io;
    fetch::FetchClient client = make_client();
    record::Illust illust{id, "t", {"m", "t", "s", "own-r", "own-o"}, count};
    return run(io, list_pages(illust, wanted, site.origin(), "LINK", client, pause));
  };
  SitePause pause{std::chrono::seconds(5)};
  using Pages = std::vector<record::PageImages>;
  const Pages own = {{"own-r", "own-o"}};
  // Neither call may reach the server: the first work has a single page, and for the second only
  // one page is wanted, which the record already supplies.
  EXPECT_EQ(pages_of("5", 1, 10, pause), own);
  EXPECT_EQ(pages_of("5", 2, 1, pause), own);
  EXPECT_TRUE(site.requests().empty());
  EXPECT_EQ(pages_of("5", 2, 10, pause), (Pages{{"r0", "o0"}, {"r1", "o1"}}));
  ASSERT_EQ(site.requests().size(), 1u);
  EXPECT_EQ(site.requests()[0].header("accept"), "application/json");

  LogCapture capture;
  EXPECT_EQ(pages_of("6", 2, 10, pause), own);
  EXPECT_EQ(pages_of("../6", 2, 10, pause), own);  // a record's id never leads elsewhere
  EXPECT_EQ(capture.records(), (std::vector<std::string>{
                                   "WARN Could not list the pages of LINK: pixiv refused the request: 429",
                                   "WARN Could not list the pages of LINK: the record's id is no artwork number"}));
  // The 429 named 2 s, and one is left as margin for the time spent since. The check would also
  // fail if the call with the bad id had sat out the pause before being turned down.
  EXPECT_GT(pause.until(), SitePause::Clock::now() + std::chrono::seconds(1));
  EXPECT_EQ(site.requests().size(), 2u);
}

// Relies on nothing listening on port 1 of loopback, so the connection fails. Unlike a page that
// is merely unreadable, a failed fetch ends the handling: the error names the link, and no warn
// line is logged.
TEST(ExtractPage, FetchFailureEndsTheHandling) {
  const std::string origin = "http://127.0.0.1:1";
  const Handled handled = handle(origin + "/artworks/1", origin);
  EXPECT_EQ(handled.outcome.rfind("ended: fetching the page: ", 0), 0u) << handled.outcome;
  EXPECT_NE(handled.outcome.find(origin + "/artworks/1"), std::string::npos) << handled.outcome;
  EXPECT_TRUE(handled.log.empty());
}

}  // namespace
}  // namespace corvane::page
