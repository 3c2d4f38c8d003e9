#include "page/page_extraction.h"

#include "logging/log.h"
#include "metrics/bot_metrics.h"
#include "runtime/runtime.h"
#include "page/api_record.h"
#include "page/artwork_link.h"
#include "page/preload.h"

#include <fmt/format.h>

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

// GET ORIGIN/ajax/illust/NUMBER and what its answer holds. A failed request or body is no record.
boost::asio::awaitable<ApiAnswer> ask_api(ArtworkLink parts, std::string_view origin,
                                          fetch::FetchClient& client) {
  fetch::HeaderMap headers;
  // Constant values, valid header text: these inserts cannot fail.
  (void)headers.insert("accept", "application/json");
  (void)headers.insert("user-agent", std::string(API_USER_AGENT));
  const std::string address = parts.api_address(origin);
  auto response = co_await client.fetch(address, headers);
  if (!response || response->status() != 200) co_return NoApiRecord{};
  const unsigned status = response->status();
  auto body = co_await client.read_text(std::move(*response));
  if (!body) co_return NoApiRecord{};
  metrics::bot().downloaded_bytes[metrics::Download::api].add(body->size());

  auto job = [text = std::move(*body), status, number = std::string(parts.number)] {
    return read_api_answer(status, text, number);
  };
  co_return co_await offload(std::move(job));
}

}  // namespace

PageEntries::PageEntries(std::unique_ptr<const record::Value> document)
    : document_(std::move(document)),
      illust_(document_->as_object()->find("illust")->as_object()) {}

boost::asio::awaitable<PageOutcome> extract_page(std::string_view link, std::string_view origin,
                                                 fetch::FetchClient& client, const Selector& selector) {
  const std::optional<ArtworkLink> parts = ArtworkLink::parse(link, origin);
  if (!parts || parts->number.empty()) {
    logging::warn("Could not find presentation element in {}", link);
    co_return Skipped{};
  }

  const std::string page_address = parts->page_address(origin);
  auto response = co_await client.fetch(page_address);
  if (!response) co_return PageFailure{"fetching the page", response.error().to_string()};

  // A body that breaks off is read as an empty page, which has no preload element.
  auto body = co_await client.read_text(std::move(*response));
  std::string page_text = body ? std::move(*body) : std::string();
  metrics::bot().downloaded_bytes[metrics::Download::page].add(page_text.size());

  // A named job, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
  auto job = [text = std::move(page_text), &selector] { return read_preload(text, selector); };
  PreloadRead read = co_await offload(std::move(job));

  if (std::holds_alternative<NotFound>(read)) {
    // Today's pages carry no preload element; the artwork API holds the same record.
    ApiAnswer api = co_await ask_api(*parts, origin, client);
    if (auto* found = std::get_if<ApiRecord>(&api)) co_return PageEntries(std::move(found->document));
    if (std::holds_alternative<ShownOnlyLoggedIn>(api))
      logging::warn("Artwork {} is shown only to logged-in visitors: {}", parts->number, link);
    else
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
