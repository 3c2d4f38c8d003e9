#include "page/page_extraction.h"

#include "logging/log.h"
#include "metrics/bot_metrics.h"
#include "runtime/runtime.h"
#include "page/api_record.h"
#include "page/artwork_link.h"
#include "page/page_list.h"
#include "page/pixiv_session.h"
#include "page/preload.h"
#include "page/ugoira_meta.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

namespace corvane::page {
namespace {


// What the blocking step made of the page text.
using PreloadRead = std::variant<NotFound, NoContent, record::JsonError, std::unique_ptr<const record::Value>>;

// The CPU-heavy part: HTML parse, element search, and the JSON read once the tree is gone.
PreloadRead read_preload(std::string_view page_text, const Selector& selector) {
  Preload preload = find_preload(page_text, selector);
  if (std::holds_alternative<NotFound>(preload)) return NotFound{};
  if (std::holds_alternative<NoContent>(preload)) return NoContent{};
  auto parsed = record::parse(std::get<Found>(preload).content);
  if (!parsed) return std::move(parsed.error());
  return std::make_unique<const record::Value>(std::move(*parsed));
}

// Why the preload JSON does not hold an "illust" object, or null when it does.
const char* descent_error(const record::Value& document) {
  const record::Object* top = document.as_object();
  if (top == nullptr) return "is not an object";
  const record::Value* illust = top->find("illust");
  if (illust == nullptr) return "has no \"illust\" member";
  if (!illust->is_object()) return "has an \"illust\" member that is not an object";
  return nullptr;
}

// Waits out the pause pixiv asked for; the end of the handling when it lasts too long.
boost::asio::awaitable<std::optional<PageFailure>> wait_for_site(const SitePause& pause) {
  const auto now = SitePause::Clock::now();
  const auto at = pause.request_at(now);
  if (!at) {
    const auto left = std::chrono::ceil<std::chrono::seconds>(pause.until() - now);
    const auto longest = std::chrono::floor<std::chrono::seconds>(pause.longest_wait());
    co_return PageFailure{"waiting for pixiv", fmt::format("pixiv's pause after a 429 ends in {} s, later "
                                                           "than a request may wait ({} s)",
                                                           left.count(), longest.count())};
  }
  if (*at > now) {
    boost::asio::steady_timer timer{co_await boost::asio::this_coro::executor, *at};
    boost::system::error_code ignored;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
  }
  co_return std::nullopt;
}

// When `response` is pixiv refusing the bot: the warn line, and the pause it asks for.
bool refused_by_site(const fetch::FetchResponse& response, std::string_view link, SitePause& pause) {
  const AnswerHead head{response.status(), response.header("cf-mitigated"), response.header("server"),
                        response.header("content-type"), response.header("retry-after")};
  if (!is_refusal(head)) return false;
  if (const auto length = pause_asked(head)) pause.pause(SitePause::Clock::now(), *length);
  logging::warn("pixiv refused {}: {}", link, head.status);
  return true;
}

// The headers of the artwork API's requests.
fetch::HeaderMap api_headers() {
  fetch::HeaderMap headers;
  // Constant values, valid header text: these inserts cannot fail.
  (void)headers.insert("accept", "application/json");
  (void)headers.insert("user-agent", std::string(API_USER_AGENT));
  return headers;
}

// GET ORIGIN/ajax/illust/NUMBER and what its answer holds. A failed request or body is no record;
// nothing when pixiv refused the request (its warn line is written).
boost::asio::awaitable<std::optional<ApiAnswer>> ask_api_once(ArtworkLink parts, std::string_view origin,
                                                              std::string_view link, fetch::FetchClient& client,
                                                              SitePause& pause, bool& session_sent) {
  const std::string address = parts.api_address(origin);
  // Named: g++ 12 mishandles temporaries built inside a co_await expression.
  const fetch::HeaderMap headers = api_headers();
  auto response = co_await client.fetch(address, headers);
  metrics::bot().count_site(metrics::SiteRequest::api, response ? response->status() : 0);
  session_sent = response && response->credential_sent();
  if (response && refused_by_site(*response, link, pause)) co_return std::nullopt;
  if (session_sent && refuses_session(response->status())) co_return UnknownError{};
  // Only with the session is an error answer read: it may say that pixiv refuses the session.
  if (!response || (response->status() != 200 && !session_sent)) co_return NoApiRecord{};
  const unsigned status = response->status();
  auto body = co_await client.read_text(std::move(*response));
  if (!body) co_return NoApiRecord{};
  metrics::bot().downloaded_bytes[metrics::Download::api].add(body->size());

  auto job = [text = std::move(*body), status, number = std::string(parts.number)] {
    return read_api_answer(status, text, number);
  };
  co_return co_await offload(std::move(job));
}

// The same, asked again without the session when pixiv refused it. A record without image
// addresses although the session went with the request is a refusal too, which asking again
// cannot mend.
boost::asio::awaitable<std::optional<ApiAnswer>> ask_api(ArtworkLink parts, std::string_view origin,
                                                         std::string_view link, fetch::FetchClient& client,
                                                         SitePause& pause) {
  bool session_sent = false;
  auto asked = co_await ask_api_once(parts, origin, link, client, pause, session_sent);
  if (!session_sent || !asked) co_return asked;
  if (std::holds_alternative<ShownOnlyLoggedIn>(*asked)) session_refused(client);
  if (!std::holds_alternative<UnknownError>(*asked)) co_return asked;
  session_refused(client);
  const auto stop = co_await wait_for_site(pause);
  if (stop) co_return NoApiRecord{};
  co_return co_await ask_api_once(parts, origin, link, client, pause, session_sent);
}

// An answer of the artwork API.
struct ApiReply {
  unsigned status = 0;
  std::string body;
};

// GET `address` (on the artwork API) as its record is asked for: after pixiv's pause, with the
// API's headers; a refusal sets the pause it asks for. The answer, or why there is none.
boost::asio::awaitable<boost::system::result<ApiReply, std::string>> ask_site(const std::string& address,
                                                                            fetch::FetchClient& client,
                                                                            SitePause& pause) {
  if (auto stop = co_await wait_for_site(pause)) co_return std::move(stop->error);
  // Named: g++ 12 mishandles temporaries built inside a co_await expression.
  const fetch::HeaderMap headers = api_headers();
  auto response = co_await client.fetch(address, headers);
  metrics::bot().count_site(metrics::SiteRequest::api, response ? response->status() : 0);
  if (response && response->credential_sent() && refuses_session(response->status())) {
    session_refused(client);
    response = co_await client.fetch(address, headers);
    metrics::bot().count_site(metrics::SiteRequest::api, response ? response->status() : 0);
  }
  if (!response) co_return response.error().to_string();
  const AnswerHead head{response->status(), response->header("cf-mitigated"), response->header("server"),
                        response->header("content-type"), response->header("retry-after")};
  if (is_refusal(head)) {
    if (const auto length = pause_asked(head)) pause.pause(SitePause::Clock::now(), *length);
    co_return fmt::format("pixiv refused the request: {}", head.status);
  }
  const unsigned status = response->status();
  auto body = co_await client.read_text(std::move(*response));
  if (!body) co_return body.error().to_string();
  metrics::bot().downloaded_bytes[metrics::Download::api].add(body->size());
  co_return ApiReply{status, std::move(*body)};
}

// GET ORIGIN/ajax/illust/ID/pages: the first `wanted` pages, or why not.
boost::asio::awaitable<boost::system::result<std::vector<PageImages>, std::string>> ask_page_list(
    const record::Illust& illust, std::size_t wanted, std::string_view origin, fetch::FetchClient& client,
    SitePause& pause) {
  // The id comes from pixiv's record and goes into a path: only a number may.
  if (!artwork_number(illust.id)) co_return std::string("the record's id is no artwork number");
  // Named: g++ 12 mishandles temporaries built inside a co_await expression.
  const std::string address = std::string(origin) + "/ajax/illust/" + illust.id + "/pages";
  auto reply = co_await ask_site(address, client, pause);
  if (!reply) co_return reply.error();
  auto job = [reply = std::move(*reply), pages = illust.page_count, wanted] {
    return read_page_list(reply.status, reply.body, pages, wanted);
  };
  co_return co_await offload(std::move(job));
}

}  // namespace

boost::asio::awaitable<std::vector<PageImages>> list_pages(const record::Illust& illust, std::size_t wanted,
                                                           std::string_view origin, std::string_view link,
                                                           fetch::FetchClient& client, SitePause& pause) {
  wanted = std::min<std::uint64_t>(wanted, illust.page_count);
  if (wanted > 1) {
    auto listed = co_await ask_page_list(illust, wanted, origin, client, pause);
    if (listed) co_return std::move(*listed);
    logging::warn("Could not list the pages of {}: {}", link, listed.error());
  }
  std::vector<PageImages> first;
  first.push_back({illust.urls.regular, illust.urls.original});
  co_return first;
}

boost::asio::awaitable<media::MediaResult<UgoiraMeta>> ask_ugoira_meta(const record::Illust& illust,
                                                                     std::string_view origin,
                                                                     fetch::FetchClient& client, SitePause& pause) {
  if (!artwork_number(illust.id)) co_return media::MediaError("the record's id is no artwork number");
  const std::string address = ugoira_meta_address(origin, illust.id);
  auto reply = co_await ask_site(address, client, pause);
  if (!reply) co_return media::MediaError(reply.error());
  auto job = [reply = std::move(*reply)] { return read_ugoira_meta(reply.status, reply.body); };
  co_return co_await offload(std::move(job));
}

PageEntries::PageEntries(std::unique_ptr<const record::Value> document)
    : document_(std::move(document)),
      illust_(document_->as_object()->find("illust")->as_object()) {}

boost::asio::awaitable<PageOutcome> extract_page(std::string_view link, std::string_view origin,
                                                 fetch::FetchClient& client, const Selector& selector,
                                                 SitePause& pause) {
  const std::optional<ArtworkLink> parts = ArtworkLink::parse(link, origin);
  if (!parts || parts->number.empty()) {
    logging::warn("Could not find presentation element in {}", link);
    co_return Skipped{};
  }

  if (auto stop = co_await wait_for_site(pause)) co_return std::move(*stop);
  const std::string page_address = parts->page_address(origin);
  auto response = co_await client.fetch(page_address);
  metrics::bot().count_site(metrics::SiteRequest::page, response ? response->status() : 0);
  if (response && response->credential_sent() && refuses_session(response->status())) {
    // The page again, as a visitor without a login.
    session_refused(client);
    response = co_await client.fetch(page_address);
    metrics::bot().count_site(metrics::SiteRequest::page, response ? response->status() : 0);
  }
  if (!response) co_return PageFailure{"fetching the page", response.error().to_string()};
  if (refused_by_site(*response, link, pause)) co_return Skipped{SkipReason::refused};

  // A body that breaks off is read as an empty page, which has no preload element.
  auto body = co_await client.read_text(std::move(*response));
  std::string page_text = body ? std::move(*body) : std::string();
  metrics::bot().downloaded_bytes[metrics::Download::page].add(page_text.size());

  // A named job, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
  auto job = [text = std::move(page_text), &selector] { return read_preload(text, selector); };
  PreloadRead read = co_await offload(std::move(job));

  if (std::holds_alternative<NotFound>(read)) {
    // Today's pages carry no preload element; the artwork API holds the same record.
    if (auto stop = co_await wait_for_site(pause)) co_return std::move(*stop);
    auto asked = co_await ask_api(*parts, origin, link, client, pause);
    if (!asked) co_return Skipped{SkipReason::refused};
    ApiAnswer& api = *asked;
    if (auto* found = std::get_if<ApiRecord>(&api)) co_return PageEntries(std::move(found->document));
    if (std::holds_alternative<ShownOnlyLoggedIn>(api)) {
      logging::warn("Artwork {} is shown only to logged-in visitors: {}", parts->number, link);
      co_return Skipped{SkipReason::logged_in_only};
    }
    logging::warn("Could not find presentation element in {}", link);
    co_return Skipped{};
  }
  if (std::holds_alternative<NoContent>(read)) {
    logging::warn("Could not find img src in {}", link);
    co_return Skipped{};
  }
  if (const auto* error = std::get_if<record::JsonError>(&read)) {
    logging::warn("Failed to parse json: {}", error->to_string());
    co_return Skipped{};
  }
  auto document = std::move(std::get<std::unique_ptr<const record::Value>>(read));
  if (const char* error = descent_error(*document))
    co_return PageFailure{"reading the page", fmt::format("the preload JSON of {} {}", link, error)};
  co_return PageEntries(std::move(document));
}

boost::system::result<record::Illust, PageFailure> convert_entry(std::string_view key,
                                                              const record::Value& value) {
  auto illust = record::to_illust(value);
  if (!illust) return PageFailure{fmt::format("converting entry {}", key), illust.error().to_string()};
  logging::info("{}", record::render(*illust));
  return std::move(*illust);
}

}  // namespace corvane::page
