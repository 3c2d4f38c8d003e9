#include "main/bot.h"

#include "discord/client.h"
#include "discord/tls.h"
#include "fetch/fetch_transport.h"
#include "handler/handler.h"
#include "net/tls_context.h"

#include <memory>
#include <utility>

namespace corvane {
namespace {

using DiscordTls = boost::system::result<std::shared_ptr<net::TlsClient>, std::string>;

boost::asio::awaitable<startup::BodyOutcome> run_bot(std::string token, std::shared_ptr<Handler> handler,
                                                     DiscordTls tls) {
  if (!tls) co_return startup::ClientBuildFailed{"setting up TLS: " + tls.error()};
  // Named: g++ 12 mishandles temporaries built inside a co_await expression.
  discord::ClientOptions options;
  options.rest.tls = std::move(*tls);
  auto client = co_await discord::Client::build(std::move(token), std::move(handler), std::move(options));
  if (!client) co_return startup::ClientBuildFailed{std::move(client.error().description)};
  auto stopped = co_await client->start();
  if (!stopped) co_return startup::Fatal{std::move(stopped.error().description), std::move(stopped.error().causes)};
  co_return startup::Stopped{};
}

}  // namespace

startup::BotBody make_bot_body() {
  // The trust roots are loaded once, for both contexts: pixiv's and Discord's.
  const net::TrustRoots roots = net::TrustRoots::load();
  auto handler = std::make_shared<Handler>(fetch::FetchTransport::create(roots));
  DiscordTls discord_tls = discord::make_discord_tls(roots);
  return [handler, discord_tls](std::string token) { return run_bot(std::move(token), handler, discord_tls); };
}

}  // namespace corvane
