/*
 * Builds the artwork site's side of three load workloads. Each factory pairs a function that picks
 * an answer by the request's path with one that lists the record keys expected for an artwork; the
 * two must agree, since the same keys name the records in the pages or API answers. Every answer,
 * the 404 included, goes out through the same delay.
 */
#include "workloads.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>

namespace corvane::bench {
namespace {

using test::RecordedRequest;
using test::Reply;

// Only these two characters matter inside a single-quoted attribute; the JSON's double quotes stay
// raw. `it's` becomes `it&#39;s`.
std::string attribute_escaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\'')
      out += "&#39;";
    else if (c == '&')
      out += "&amp;";
    else
      out += c;
  }
  return out;
}

// The key goes in unescaped, as id, in the title and as the image's name (7_1 gives 7_1.png), so
// it must need no JSON escaping. `padding` sets the description's length and with it most of the
// record's size.
std::string record_json(const std::string& key, std::size_t padding, unsigned pages = 1) {
  return R"({"id":")" + key + R"(","title":"t )" + key + R"(","pageCount":)" + std::to_string(pages) +
         R"(,"description":")" + std::string(padding, 'd') +
         R"(","urls":{"mini":"m","thumb":"t","small":"s","regular":"https://img.example.net/img/)" +
         key + R"(.png","original":"o"}})";
}

// Serves both the page builder and the workload's expected keys, which keeps them equal: artwork 7
// gives 7_0 and 7_1.
std::vector<std::string> preload_record_keys(long id) {
  std::vector<std::string> keys;
  for (int r = 0; r < records_per_page; ++r) keys.push_back(std::to_string(id) + "_" + std::to_string(r));
  return keys;
}

// An artwork page of about page_bytes: the preload element (the records carry a long
// description, as real ones carry their texts) among script and markup. With `pages`, one record
// keyed by the artwork's number, of that many pages.
std::string artwork_page(long id, unsigned pages = 0) {
  std::string preload = R"({"timestamp":"2024-01-01T00:00:00+09:00","illust":{)";
  bool first = true;
  // Zero pages means the two-record form, where each record still states a page count of 1.
  const auto keys = pages ? std::vector<std::string>{std::to_string(id)} : preload_record_keys(id);
  for (const auto& key : keys) {
    if (!first) preload += ',';
    first = false;
    preload += '"' + key + "\":" + record_json(key, 24'000, pages ? pages : 1);
  }
  preload += "}}";
  // Script fills the first third, so the preload element starts only after some 36,000 bytes;
  // markup then fills the page up to page_bytes, passed by less than one filler piece and the
  // closing tags.
  std::string page = "<!DOCTYPE html><html lang=\"ja\"><head><meta charset=\"utf-8\"><title>artwork " +
                     std::to_string(id) + "</title><script>";
  while (page.size() < page_bytes / 3) page += "window.dataLayer=window.dataLayer||[];function f(a,b){return a+b;}\n";
  page += "</script><meta name=\"preload-data\" id=\"meta-preload-data\" content='" +
          attribute_escaped(preload) + "'></head><body><div id=\"root\">";
  while (page.size() < page_bytes) page += "<div class=\"sc-1\"><a href=\"/users/1\">u</a><span>text</span></div>";
  page += "</div></body></html>";
  return page;
}

// The empty first part makes the pause fall before the first byte of the response.
Reply after_latency(std::string response) { return Reply{{"", std::move(response)}, latency}; }

// Reads the digits after the last slash and stops at the first other character; a path ending in
// "/pages" would give 0.
long artwork_id(const std::string& target) {
  const auto slash = target.rfind('/');
  return std::atol(target.c_str() + slash + 1);
}

// The zero length tells the client that no body follows, so it need not wait for one.
Reply not_found() { return after_latency(test::status_line(404, {{"content-length", "0"}}) + "\r\n"); }

// Ends the whole bench when the fixture is missing, so no round runs on an empty page.
std::string test_data(const std::string& name) {
  std::ifstream in(std::string(CORVANE_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "load_bench: cannot read tests/data/%s\n", name.c_str());
    std::exit(1);
  }
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// `from` must not be empty, or the loop would not end. Stepping past the inserted text keeps a
// `to` that contains `from` from being replaced again.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
}

}  // namespace

// The length is read before the body is consumed: the head must be complete before the
// concatenation can take the body.
Reply full_response(const std::string& type, std::string body) {
  return after_latency(test::status_line(200, {{"content-type", type},
                                               {"content-length", std::to_string(body.size())}}) +
                       "\r\n" + std::move(body));
}

// Nothing but the pages is served here; a request to the JSON API gets the 404.
Workload preload_pages() {
  return {"pages of " + std::to_string(page_bytes / 1000) + " KB with the preload element, " +
              std::to_string(records_per_page) + " records each",
          [](const RecordedRequest& r) {
            if (r.target.starts_with("/artworks/"))
              return full_response("text/html; charset=UTF-8", artwork_page(artwork_id(r.target)));
            return not_found();
          },
          preload_record_keys};
}

Workload multi_page_works() {
  return {"works of " + std::to_string(pages_per_work) + " pages, a page of " + std::to_string(page_bytes / 1000) +
              " KB with one record each, the page list from the JSON API",
          [](const RecordedRequest& r) {
            if (r.target.starts_with("/ajax/illust/") && r.target.ends_with("/pages")) {
              // 13 is the length of "/ajax/illust/"; atol stops at the slash before "pages".
              const long id = std::atol(r.target.c_str() + 13);
              std::string list;
              // Artwork 7 lists 7_p0.png to 7_p9.png, as many entries as the page count in its
              // record.
              for (unsigned n = 0; n < pages_per_work; ++n)
                list += (n ? "," : "") + (R"({"urls":{"thumb_mini":"m","small":"s","regular":"https://img.example.net/img/)" +
                                          std::to_string(id) + "_p" + std::to_string(n) +
                                          R"(.png","original":"o"},"width":1200,"height":1700})");
              return full_response("application/json; charset=utf-8", R"({"error":false,"message":"","body":[)" + list + "]}");
            }
            if (r.target.starts_with("/artworks/"))
              return full_response("text/html; charset=UTF-8", artwork_page(artwork_id(r.target), pages_per_work));
            return not_found();
          },
          [](long id) { return std::vector<std::string>{std::to_string(id)}; }};
}

// The page is the realistic fixture (about 100 KB of markup and script, its preload JSON escaped
// with "&quot;") with every copy of the preload id renamed; the API answers each artwork with the
// public record of tests/data/api, renumbered, its images on the image fake. One record per
// artwork, keyed by its number.
Workload api_records() {
  std::string page = test_data("pages/realistic.html");
  // Both names have the same length, so the page keeps its size.
  replace_all(page, "meta-preload-data", "meta-preload-gone");
  std::string record = test_data("api/public.json");
  replace_all(record, "https://i.pximg.net/", "https://img.example.net/");
  // The braces evaluate left to right, so the name reads the page's size before the lambda takes
  // the page by move.
  return {"today's road: pages of " + std::to_string(page.size() / 1000) +
              " KB without the preload element, each artwork's record from the JSON API",
          [page = std::move(page), record = std::move(record)](const RecordedRequest& r) {
            // Every artwork gets the same page; only the API's answer tells them apart.
            if (r.target.starts_with("/artworks/")) return full_response("text/html; charset=UTF-8", page);
            if (r.target.starts_with("/ajax/illust/")) {
              // Works on a copy, since the captured record must keep the original number for the
              // next request to replace.
              std::string answer = record;
              replace_all(answer, "114245433", std::to_string(artwork_id(r.target)));
              return full_response("application/json; charset=utf-8", std::move(answer));
            }
            return not_found();
          },
          [](long id) { return std::vector<std::string>{std::to_string(id)}; }};
}

}  // namespace corvane::bench
