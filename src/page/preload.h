// Finding the preload element of an artwork page and copying out its "content" attribute.
#pragma once

#include "page/selector.h"

#include <string>
#include <string_view>
#include <variant>

namespace corvane::page {

// No element carries the selector's id.
struct NotFound {
  friend bool operator==(const NotFound&, const NotFound&) = default;
};
// The first element with the id has no "content" attribute.
struct NoContent {
  friend bool operator==(const NoContent&, const NoContent&) = default;
};
// The "content" attribute of the first element with the id, character references decoded.
struct Found {
  std::string content;
  friend bool operator==(const Found&, const Found&) = default;
};

using Preload = std::variant<NotFound, NoContent, Found>;

// How much of the page is parsed.
enum class Scan {
  // Nothing when the text proves that no element can carry the id; otherwise parse only up to
  // the end of the first tag that looks like the element, when that provably gives the whole
  // page's answer; otherwise the whole page.
  prefix_first,
  // Always the whole page.
  whole_page,
};

// Parses `page_text` (UTF-8) as an HTML document and reads the first element, in the order the
// parser created the elements, whose "id" attribute equals the selector's id; elements the parser
// left without a parent do not count. The parse tree is freed before this returns.
//
// CPU-bound and unbounded in time: the parser is quadratic in the nesting depth of the markup.
// Run it off the async worker threads.
Preload find_preload(std::string_view page_text, const Selector& selector,
                     Scan scan = Scan::prefix_first);

}  // namespace corvane::page
