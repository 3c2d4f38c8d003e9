#include "handler/handler.h"

#include "discord/typing.h"
#include "fetch/fetch_client.h"
#include "handler/early_end_report.h"
#include "handler/link_scan.h"
#include "handler/site.h"
#include "logging/log.h"
#include "metrics/bot_metrics.h"
#include "page/page_extraction.h"
#include "repost/repost.h"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <optional>

#include <string>
#include <variant>
#include <vector>

namespace corvane {
namespace {

using handler::EarlyEnd;
using boost::system::result;

// Asks Discord to hide the message's link previews; on success the returned message replaces ours.
boost::asio::awaitable<void> suppress_embeds(discord::Rest& rest, discord::Message& message) {
  // Named: g++ 12 mishandles temporaries built inside a co_await expression.
  std::string suppress_embeds_body = R"({"flags":4})";
  auto edited = co_await rest.edit_message(message.channel_id, message.id, std::move(suppress_embeds_body));
  if (edited)
    message = std::move(*edited);
  else
    logging::warn("Failed to remove embeds: {}", edited.error().description);
}

// Gives the claim on a request message back on every way out of its handling: released when the
// stop cut the handling, so that the process that receives the message again handles it;
// finished otherwise, ended early included, so that no process starts it again.
struct ClaimEnd {
  discord::MessageClaims& claims;
  discord::Snowflake message;
  boost::asio::cancellation_state cancellation;

  ~ClaimEnd() {
    if (cancellation.cancelled() != boost::asio::cancellation_type::none)
      claims.released(message);
    else
      claims.finished(message);
  }
};

// Where a step's failure ends the handling of the whole message.
template <class Failure>
EarlyEnd early_end(Failure failed) {
  return EarlyEnd{std::move(failed.place), std::move(failed.error)};
}

// The links of one request, from the page fetch to the last post. Returns how it stopped early,
// if it did.
boost::asio::awaitable<result<void, EarlyEnd>> expand_links(discord::Rest& rest,
                                                            const discord::Message& message,
                                                            const Handler::Transport& transport,
                                                            page::SitePause& site_pause) {
  // Fixed for the process: made once, by the first request.
  static const auto pattern = handler::LinkPattern::compile();
  if (!pattern) co_return EarlyEnd{"setting up", "the link pattern does not compile"};

  fetch::HeaderMap headers;
  if (auto inserted = headers.insert("referer", std::string(SITE_ORIGIN) + "/"); !inserted)
    co_return EarlyEnd{"setting up", inserted.error()};
  if (!transport) co_return EarlyEnd{"setting up", transport.error().to_string()};
  auto client = fetch::FetchClient::create(*transport, headers);
  if (!client) co_return EarlyEnd{"setting up", client.error().to_string()};

  static const auto selector = page::Selector::parse("#meta-preload-data");
  if (!selector) co_return EarlyEnd{"setting up", "the preload selector does not parse"};

  auto& counted = metrics::bot().links;
  using metrics::LinkOutcome;
  const std::vector<std::string_view> links = pattern->links_in(message.content);
  for (std::size_t index = 0; index < links.size(); ++index) {
    const std::string_view link = links[index];
    page::PageOutcome outcome = co_await page::extract_page(link, SITE_ORIGIN, *client, *selector, site_pause);
    if (auto* failed = std::get_if<page::PageFailure>(&outcome)) {
      counted[LinkOutcome::failed].add();
      co_return early_end(std::move(*failed));
    }
    auto* entries = std::get_if<page::PageEntries>(&outcome);
    if (!entries) {  // skipped; the warn line is written
      counted[LinkOutcome::skipped].add();
      continue;
    }
    for (const auto& [key, value] : entries->illust()) {
      auto illust = page::convert_entry(key, value);
      if (!illust) {
        counted[LinkOutcome::failed].add();
        co_return early_end(std::move(illust.error()));
      }
      const repost::PostOrigin origin{message.channel_id, message.id, index};
      auto posted = co_await repost::repost(*client, rest, origin, link, key, *illust);
      if (!posted) {
        counted[LinkOutcome::failed].add();
        co_return early_end(std::move(posted.error()));
      }
    }
    counted[LinkOutcome::posted].add();
  }
  co_return result<void, EarlyEnd>{};
}

}  // namespace

boost::asio::awaitable<void> Handler::message(discord::Context context, discord::Message message) {
  if (!handler::is_request(message.content)) co_return;
  // Another process of the bot has the message, or had it to its end: nothing to do or say.
  if (!co_await claims_->claim(message.id)) co_return;
  const boost::asio::cancellation_state cancellation = co_await boost::asio::this_coro::cancellation_state;
  const ClaimEnd claim_end{*claims_, message.id, cancellation};
  metrics::HandlingTimer handling;

  auto typing = discord::Typing::start(co_await boost::asio::this_coro::executor, context.rest,
                                       message.channel_id);
  std::optional<EarlyEnd> early_end;
  try {
    co_await suppress_embeds(*context.rest, message);
    auto expanded = co_await expand_links(*context.rest, message, transport_, site_pause_);
    if (expanded)
      co_await suppress_embeds(*context.rest, message);
    else
      early_end = std::move(expanded.error());
  } catch (const boost::system::system_error& e) {
    // The process is stopping and the stop timeout passed: the client cut the handling (a
    // cancellation of its task), and the step awaited next threw. A step that was under way
    // may have ended early with its own error before.
    if (e.code() != boost::asio::error::operation_aborted) throw;
    early_end = EarlyEnd{"stopping", "the stop timeout passed"};
  }
  if (early_end) {
    typing.stop();
    handler::report_early_end(message, *early_end);
    handling.finish(metrics::MessageOutcome::ended_early);
  } else {
    handling.finish(metrics::MessageOutcome::done);
  }
}

}  // namespace corvane
