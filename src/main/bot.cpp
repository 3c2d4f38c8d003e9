#include "main/bot.h"

#include "discord/client.h"
#include "discord/tls.h"
#include "fetch/fetch_transport.h"
#include "handler/handler.h"
#include "net/tls_context.h"
#include "ops/monitoring.h"

#include <boost/asio/this_coro.hpp>

#include <cstdlib>
#include <memory>
#include <utility>

namespace corvane {
namespace {

using DiscordTls = boost::system::result<std::shared_ptr<net::TlsClient>, std::string>;

using Monitoring = boost::system::result<ops::MonitoringSettings, ops::MonitoringError>;

boost::asio::awaitable<startup::BodyOutcome> run_bot(std::string token, std::shared_ptr<Handler> handler,
                                                     DiscordTls tls, Monitoring monitoring_settings) {
  if (!monitoring_settings)
    co_return startup::Fatal{std::move(monitoring_settings.error().description), std::move(monitoring_settings.error().causes)};
  // Started before the client is built: the endpoints answer, and a busy address fails, before
  // anything is asked of Discord.
  auto gateways = std::make_shared<discord::GatewayStatusBoard>();
  auto monitoring = ops::Monitoring::start(co_await boost::asio::this_coro::executor, *monitoring_settings, gateways);
  if (!monitoring) co_return startup::Fatal{std::move(monitoring.error().description), std::move(monitoring.error().causes)};
  if (!tls) co_return startup::ClientBuildFailed{"setting up TLS: " + tls.error()};
  // Named: g++ 12 mishandles temporaries built inside a co_await expression.
  discord::ClientOptions options;
  options.rest.tls = std::move(*tls);
  options.statuses = gateways;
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
  Monitoring monitoring = ops::monitoring_settings(std::getenv("CORVANE_HTTP_ADDR"), std::getenv("NOTIFY_SOCKET"));
  return [handler, discord_tls, monitoring](std::string token) {
    return run_bot(std::move(token), handler, discord_tls, monitoring);
  };
}

}  // namespace corvane
