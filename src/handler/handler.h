// The bot's event handler: expands the artwork links of ".p" messages.
#pragma once

#include "discord/event_handler.h"
#include "fetch/fetch_transport.h"
#include "page/site_refusal.h"

#include <memory>

namespace corvane {

class Handler final : public discord::EventHandler {
 public:
  // Every handling's fetch client runs over `transport`, the process's one; when it could not be
  // made, each request ends early with its error.
  using Transport = fetch::FetchResult<std::shared_ptr<fetch::FetchTransport>>;
  explicit Handler(Transport transport) : transport_(std::move(transport)) {}

  boost::asio::awaitable<void> message(discord::Context context, discord::Message message) override;

 private:
  Transport transport_;
  // The pause pixiv asked for after a 429, kept by every handling of the process. A request waits
  // it out as long as it would wait for its answer to begin.
  page::SitePause site_pause_{fetch::FetchBounds{}.head};
};

}  // namespace corvane
