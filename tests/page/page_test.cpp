/*
 * Runs page extraction and entry conversion against a local HTTP server and checks the outcome,
 * the converted keys and the log lines. A test that needs replies builds a Site from a map of
 * request targets, passes one of its links to handle and compares the Handled that comes back.
 * handle drives the extraction coroutine to its end on its own io_context while a LogCapture holds
 * standard output, so whatever else the process prints in that time lands in the capture too.
 * record_json and rendering are a pair: one gives the JSON of a record, the other the log text
 * expected for it.
 */
#include "page/page.h"

#include "fetch/fetch_transport.h"

#include "logging/log.h"
#include "support/http_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace corvane::page {
namespace {

using test::HttpServer;
using test::RecordedRequest;
using test::Reply;
using test::respond;

std::string read_fixture(const std::string& name) {
  std::ifstream in(std::string(CORVANE_TEST_DATA_DIR) + "/pages/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Drives one coroutine to completion on the calling thread. io.run() returns once no work is left,
// so get() finds its result ready; an exception from the task is rethrown there. restart() clears
// the stopped state, without which a later run() on the same context would return at once.
template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  auto result = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  io.restart();
  return result.get();
}

// Log records written to standard output while it lives, as "LEVEL message" (a record's later
// lines joined with line feeds).
class LogCapture {
 public:
  LogCapture() {
    // Text buffered before the capture has to leave through the old descriptor now, or it would
    // turn up in the temporary file.
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    file_ = std::tmpfile();
    ::dup2(::fileno(file_), STDOUT_FILENO);
    // Installed while standard output is a regular file, the logger writes to descriptor 1 itself
    // (not to a reopened copy), so every capture sees its lines.
    static const bool installed = !logging::install(logging::Level::info).has_value();
    // The install happens once per process, at the first capture, and its result is kept, so a
    // failed install is reported by every later capture as well.
    EXPECT_TRUE(installed);
  }
  // A copy would restore and close the same descriptor and file a second time.
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  // Covers the case where records() was never reached, for instance because extraction threw;
  // after records() the restore does nothing.
  ~LogCapture() {
    restore();
    std::fclose(file_);
  }

  // Ends the capture before reading it: restore() flushes the last lines into the file, and only
  // then is the file read from its start. Nothing printed afterwards is collected.
  std::vector<std::string> records() {
    restore();
    std::rewind(file_);
    std::string text;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;) text.append(buffer, n);
    std::vector<std::string> out;
    // The first line of a record has two fields without spaces, the level, one or more spaces,
    // then the logger's tag: "a b INFO  [corvane] text" becomes "INFO text". A line that does not
    // match continues the record before it, and is dropped if there is none yet.
    static const std::regex head(R"(^\S+ \S+ (\w+) +\[corvane\] (.*)$)");
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      std::smatch m;
      if (std::regex_match(line, m, head))
        out.push_back(m[1].str() + " " + m[2].str());
      else if (!out.empty())
        out.back() += "\n" + line;
    }
    return out;
  }

 private:
  // saved_ doubles as the flag: -1 means standard output is already back. The flush must precede
  // dup2, or lines still in the stdio buffer would go to the real output and be lost to the
  // capture.
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  int saved_ = -1;
  std::FILE* file_ = nullptr;
};

const Selector& preload_selector() {
  static const Selector selector = *Selector::parse("#meta-preload-data");
  return selector;
}

// The transport is created once and used for every client, while each call makes a new client with
// an empty header map.
fetch::FetchClient make_client() {
  fetch::FetchBounds bounds;
  bounds.connect = std::chrono::seconds(5);
  bounds.head = std::chrono::seconds(5);
  bounds.body_idle = std::chrono::seconds(5);
  bounds.body_total = std::chrono::seconds(20);
  static const auto transport = *fetch::FetchTransport::create();
  return std::move(*fetch::FetchClient::create(transport, fetch::HeaderMap{}, bounds));
}

// The element goes in as it stands, after the title, so the caller must quote its attributes.
std::string page_with(std::string_view element) {
  return "<!DOCTYPE html><html><head><title>t</title>" + std::string(element) + "</head><body></body></html>";
}

// A record in the preload JSON, with its quotes written as character references.
std::string record_json(std::string_view id, std::string_view title) {
  // Doubled braces print as single ones. The quotes stay plain here, and the title is not escaped,
  // so a quote inside it must arrive already written as \".
  return fmt::format(
      R"({{"id":"{0}","title":"{1}","urls":{{"mini":"m{0}","thumb":"t{0}","small":"s{0}","regular":"r{0}","original":"o{0}"}}}})",
      id, title);
}

// Only the double quote is replaced, so the JSON can sit in an attribute delimited by double
// quotes. The title with an apostrophe needs that, as the apostrophe would close a single-quoted
// value.
std::string quoted_references(std::string json) {
  std::string out;
  for (char c : json) out += c == '"' ? std::string("&quot;") : std::string(1, c);
  return out;
}

// The title is given as it is printed, not as in the JSON: the title it's "x" is expected with a
// backslash before the apostrophe and before each quote.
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
  explicit Site(std::map<std::string, Reply> replies)
      : replies_(std::move(replies)),
        server_([this](const RecordedRequest& request) {
          auto it = replies_.find(request.target);
          return it != replies_.end() ? it->second : respond(500, "no such page");
        }) {}

  std::string link(std::string_view target) const { return server_.origin() + std::string(target); }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }

 private:
  // Declared before server_, whose handler looks replies up here: the map is built first and
  // destroyed last.
  std::map<std::string, Reply> replies_;
  HttpServer server_;
};

// Extraction and conversion of every entry, as the handler drives them.
struct Handled {
  std::string outcome;            // "entries", "skipped" or "ended: <place>: <error>"
  std::vector<std::string> keys;  // converted entries, in order
  std::vector<std::string> log;
};

Handled handle(const std::string& link) {
  boost::asio::io_context io;  // outlives the client's pooled connections
  fetch::FetchClient client = make_client();
  LogCapture capture;
  Handled handled;
  PageOutcome outcome = run(io, extract_page(link, client, preload_selector()));
  if (auto* entries = std::get_if<PageEntries>(&outcome)) {
    handled.outcome = "entries";
    for (const auto& [key, value] : entries->illust()) {
      auto illust = convert_entry(key, value);
      if (!illust) {
        // The first entry that fails ends the loop and replaces the outcome, while the keys
        // converted before it stay in the result.
        handled.outcome = "ended: " + illust.error().place + ": " + illust.error().error;
        break;
      }
      handled.keys.push_back(key);
    }
  } else if (auto* end = std::get_if<handler::EarlyEnd>(&outcome)) {
    handled.outcome = "ended: " + end->place + ": " + end->error;
  } else {
    // A skipped page gives no reason in its outcome; the tests tell the reasons apart by the WARN
    // line.
    handled.outcome = "skipped";
  }
  // Taken after the loop, so that the lines logged during conversion are included.
  handled.log = capture.records();
  return handled;
}

TEST(ExtractPage, FixturePagesGiveTheirRecordsInKeyOrder) {
  std::map<std::string, Reply> replies;
  for (const char* name : {"small", "realistic", "large"})
    replies["/" + std::string(name)] =
        respond(200, read_fixture(std::string(name) + ".html"), {{"content-type", "text/html; charset=UTF-8"}});
  Site site(std::move(replies));
  for (const char* name : {"small", "realistic", "large"}) {
    const Handled handled = handle(site.link("/" + std::string(name)));
    EXPECT_EQ(handled.outcome, "entries") << name;
    std::string rendered;
    for (const std::string& record : handled.log) {
      ASSERT_EQ(record.rfind("INFO ", 0), 0u) << record;
      // Drops the five characters of "INFO ", which the assertion above has just checked. A record
      // of another level fails the test there.
      rendered += record.substr(5) + "\n";
    }
    EXPECT_EQ(rendered, read_fixture(std::string(name) + ".expected")) << name;
  }
}

TEST(ExtractPage, OutcomesAndLogLines) {
  // 9 stands before 10 in the JSON, yet the expected order is 10, 9: keys are ordered as strings,
  // and "1" sorts before "9".
  const std::string two = "{\"illust\":{\"9\":" + record_json("9", "nine") + ",\"10\":" + record_json("10", "ten") + "}}";
  // The status does not decide the outcome: /illust-empty answers 500 and still gives entries, and
  // /missing is skipped for want of the element. /no-content has a second element with a content
  // attribute, but the first match alone counts.
  std::map<std::string, Reply> replies = {
      {"/missing", respond(404, "<html><body><h1>Not Found</h1></body></html>")},
      {"/no-content", respond(200, page_with("<meta id=meta-preload-data><meta id=meta-preload-data content='{}'>"))},
      {"/empty", respond(200, page_with("<meta id=meta-preload-data content=''>"))},
      {"/trailing", respond(200, page_with("<meta id=meta-preload-data content='{} x'>"))},
      {"/array", respond(200, page_with("<meta id=meta-preload-data content='[]'>"))},
      {"/no-illust", respond(200, page_with("<meta id=meta-preload-data content='{\"Illust\":{}}'>"))},
      {"/illust-string", respond(200, page_with("<meta id=meta-preload-data content='{\"illust\":\"x\"}'>"))},
      {"/illust-empty", respond(500, page_with("<meta id=meta-preload-data content='{\"illust\":{}}'>"))},
      {"/nine-ten", respond(200, page_with("<meta id=meta-preload-data content='" + quoted_references(two) + "'>"))},
      {"/key-is-not-id",
       respond(200, page_with("<meta id=meta-preload-data content=\"" +
                              quoted_references("{\"illust\":{\"k\":" + record_json("42", R"(it's \"x\")") + "}}") + "\">"))},
      {"/second-broken",
       respond(200, page_with("<meta id=meta-preload-data content='{\"illust\":{\"1\":" + record_json("1", "one") +
                              ",\"2\":{\"id\":\"2\",\"title\":\"two\"}}}'>"))},
      // The body breaks off after a few bytes: read as an empty page.
      {"/broken-body",
       Reply{{test::status_line(200, {{"content-length", "100000"}}) + "\r\n<html><meta id=meta-preload-data content='{}'>"},
             std::chrono::milliseconds(0), Reply::Then::close}},
  };
  Site site(std::move(replies));
  // The server's origin is part of several expected messages, so the cases can be written only
  // once the site exists.
  auto link = [&](const char* target) { return site.link(target); };

  struct Case {
    const char* target;
    std::string outcome;
    std::vector<std::string> keys;
    // Compared whole, so an unexpected extra line fails the case.
    std::vector<std::string> log;
  };
  // The column in a parse error counts from one: in "{} x" the x is the fourth character, hence
  // column 4. Member names are case-sensitive, so "Illust" does not serve as "illust".
  const std::vector<Case> cases = {
      {"/missing", "skipped", {}, {"WARN Could not find presentation element in " + link("/missing")}},
      {"/broken-body", "skipped", {}, {"WARN Could not find presentation element in " + link("/broken-body")}},
      {"/no-content", "skipped", {}, {"WARN Could not find img src in " + link("/no-content")}},
      {"/empty", "skipped", {}, {"WARN Failed to parse json: EOF while parsing a value at line 1 column 0"}},
      {"/trailing", "skipped", {}, {"WARN Failed to parse json: trailing characters at line 1 column 4"}},
      {"/array", "ended: reading the page: the preload JSON of " + link("/array") + " is not an object", {}, {}},
      {"/no-illust",
       "ended: reading the page: the preload JSON of " + link("/no-illust") + " has no \"illust\" member", {}, {}},
      {"/illust-string",
       "ended: reading the page: the preload JSON of " + link("/illust-string") +
           " has an \"illust\" member that is not an object",
       {},
       {}},
      {"/illust-empty", "entries", {}, {}},
      {"/nine-ten", "entries", {"10", "9"}, {"INFO " + rendering("10", "ten"), "INFO " + rendering("9", "nine")}},
      {"/key-is-not-id", "entries", {"k"}, {"INFO " + rendering("42", R"(it\'s \"x\")")}},
      {"/second-broken", "ended: converting entry 2: missing field `urls`", {"1"}, {"INFO " + rendering("1", "one")}},
  };
  for (const Case& c : cases) {
    const Handled handled = handle(link(c.target));
    EXPECT_EQ(handled.outcome, c.outcome) << c.target;
    EXPECT_EQ(handled.keys, c.keys) << c.target;
    EXPECT_EQ(handled.log, c.log) << c.target;
  }
}

TEST(ExtractPage, TheLinkIsRequestedAsItStands) {
  Site site({{"/en/artworks/1?lang=en&p=2", respond(200, "")}});
  // A rewritten target would get the 500 reply and be skipped as well, so this outcome alone
  // proves little; the recorded request below settles it.
  EXPECT_EQ(handle(site.link("/en/artworks/1?lang=en&p=2")).outcome, "skipped");
  const auto requests = site.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/en/artworks/1?lang=en&p=2");
}

TEST(ExtractPage, FetchFailureEndsTheHandling) {
  // The first link is no URL at all; the second is well formed but points to a loopback port where
  // no server is expected.
  for (std::string link : {std::string("not a url"), std::string("http://127.0.0.1:1/artworks/1")}) {
    const Handled handled = handle(link);
    // Only the place and the presence of the link are fixed; the rest of the error text is left
    // open.
    EXPECT_EQ(handled.outcome.rfind("ended: fetching the page: ", 0), 0u) << handled.outcome;
    EXPECT_NE(handled.outcome.find(link), std::string::npos) << handled.outcome;
    EXPECT_TRUE(handled.log.empty());
  }
}

}  // namespace
}  // namespace corvane::page
