// The bot's event handler: expands the artwork links of ".p" messages.
#pragma once

#include "discord/channels.h"
#include "discord/coordination.h"
#include "discord/event_handler.h"
#include "fetch/credential.h"
#include "fetch/fetch_transport.h"
#include "handler/commands.h"
#include "handler/link_scan.h"
#include "handler/request_settings.h"
#include "page/site_refusal.h"

#include <atomic>
#include <memory>

namespace corvane {

class Handler final : public discord::EventHandler {
 public:
  // Every handling's fetch client runs over `transport`, the process's one; when it could not be
  // made, each request ends early with its error. A request message is handled only once
  // `claims` gives it to this process.
  using Transport = fetch::FetchResult<std::shared_ptr<fetch::FetchTransport>>;
  explicit Handler(Transport transport, std::shared_ptr<discord::MessageClaims> claims = discord::in_process_claims(),
                   handler::CommandSettings commands = {}, handler::RequestSettings requests = {})
      : transport_(std::move(transport)), claims_(std::move(claims)), commands_(commands), requests_(requests) {}
  Handler(Transport transport, handler::CommandSettings commands)
      : Handler(std::move(transport), discord::in_process_claims(), commands) {}

  // Messages whose first word is ".p": the requests and a few more, by a test cheap enough for the
  // gateway's strand.
  bool wants(const discord::Message& message) const override { return handler::starts_with_trigger(message.content); }
  boost::asio::awaitable<void> message(discord::Context context, discord::Message message) override;
  // With the commands on: the first READY of the process registers them (a GET, and a PUT only
  // when Discord's set differs), and each command runs a ".p" request's road, answered through
  // the interaction. Off: only the warn line of a READY whose flags withhold Message Content.
  boost::asio::awaitable<void> ready(discord::Context context, discord::ReadyInfo ready) override;
  boost::asio::awaitable<void> interaction(discord::Context context, discord::Interaction interaction) override;

  // The login that every handling's requests to the artwork site carry from now on (see
  // page/pixiv_session.h). Set before the client starts; none by default.
  void use_pixiv_session(std::shared_ptr<fetch::Credential> session) { pixiv_session_ = std::move(session); }
  // The channels the age gate judges places by: the Discord client fills it from its events
  // (ClientOptions::channels), the handler asks Discord for one it does not hold.
  const std::shared_ptr<discord::Channels>& channels() const { return channels_; }

 private:
  Transport transport_;
  std::shared_ptr<discord::MessageClaims> claims_;
  handler::CommandSettings commands_;
  handler::RequestSettings requests_;
  std::shared_ptr<fetch::Credential> pixiv_session_;
  std::shared_ptr<discord::Channels> channels_ = std::make_shared<discord::Channels>();
  std::atomic<bool> registered_{false};
  std::atomic<bool> content_warned_{false};
  // The pause pixiv asked for after a 429, kept by every handling of the process. A request waits
  // it out as long as it would wait for its answer to begin.
  page::SitePause site_pause_{fetch::FetchBounds{}.head};
};

}  // namespace corvane
