// Page extraction, the network step of this folder: fetches an artwork page (or asks the JSON API)
// and reads the records of its preload JSON. The rest of the folder is text rules without I/O.
#pragma once

#include "fetch/fetch_client.h"
#include "page/page_list.h"
#include "page/selector.h"
#include "page/site_refusal.h"
#include "record/illust.h"
#include "record/json.h"

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace corvane::page {

// The parsed preload JSON of one page and its "illust" object.
class PageEntries {
 public:
  // `document` must hold an object whose "illust" member is an object.
  explicit PageEntries(std::unique_ptr<const record::Value> document);

  // The entries: member name (the entry key) and artwork record, ascending by name as bytes.
  // Valid while this object lives.
  const record::Object& illust() const noexcept { return *illust_; }

 private:
  std::unique_ptr<const record::Value> document_;  // on the heap: illust_ points into it
  const record::Object* illust_;
};

// Why a link was passed over.
enum class SkipReason {
  not_found,       // no record: no number, no element, or no usable one, nor an API record
  logged_in_only,  // the work is shown only to logged-in visitors
  refused,         // pixiv refused the request (a 429 or a bot check)
};

// The link was passed over; its warn line is written.
struct Skipped {
  SkipReason reason = SkipReason::not_found;
};

// The message's handling cannot go on: the step that failed, and the error with its URL.
struct PageFailure {
  std::string place;
  std::string error;
};

using PageOutcome = std::variant<Skipped, PageEntries, PageFailure>;

// Fetches the artwork page that `link` names and reads the "illust" object of the JSON in the
// "content" attribute of its first element matching `selector`. Only the canonical address built
// from the link's parts is requested (see ArtworkLink), never the link as written; log lines name
// the link as written.
//  - A link without an artwork number is a warn line and Skipped, with no request.
//  - A failed page fetch, or JSON that is not an object with an "illust" object, ends the handling.
//  - No such element: the artwork API is asked; its record stands for a page whose "illust" is
//    {NUMBER: record}. A work withheld from anonymous visitors, or no record, is a warn line and
//    Skipped.
//  - No "content" attribute, or a value that is not one JSON document is a warn line and Skipped.
//    A body that cannot be read counts as an empty page.
//  - pixiv's refusal of the page or the API request (page/site_refusal.h) is the warn line
//    "pixiv refused LINK: STATUS" and Skipped. After a 429, `pause` holds every later request of
//    the process until pixiv's Retry-After has passed; a pause longer than its longest wait ends
//    the handling at once.
// The HTML and JSON parses run on the blocking pool.
boost::asio::awaitable<PageOutcome> extract_page(std::string_view link, std::string_view origin,
                                                 fetch::FetchClient& client, const Selector& selector,
                                                 SitePause& pause);

// The pages of `illust` to post, at most `wanted`, in pixiv's order. Only for a work of several
// pages, and more than one wanted, is its page list asked for (GET ORIGIN/ajax/illust/ID/pages,
// with the headers, refusal rules and pause of the API's record request). When the list cannot
// be had: the warn line "Could not list the pages of LINK: REASON", and the record's own page.
boost::asio::awaitable<std::vector<PageImages>> list_pages(const record::Illust& illust, std::size_t wanted,
                                                           std::string_view origin, std::string_view link,
                                                           fetch::FetchClient& client, SitePause& pause);

// Converts one entry to its record and logs the record's rendering as one info line. A value
// that does not convert ends the handling.
boost::system::result<record::Illust, PageFailure> convert_entry(std::string_view key,
                                                                        const record::Value& value);

}  // namespace corvane::page
