#include "main/bot.h"

#include "discord/client.h"
#include "discord/global_budget.h"
#include "discord/tls.h"
#include "fetch/fetch_transport.h"
#include "handler/handler.h"
#include "main/settings.h"
#include "main/signals.h"
#include "net/tls_context.h"
#include "ops/monitoring.h"

#include <boost/asio/this_coro.hpp>

#include <cstdlib>
#include <memory>
#include <utility>

namespace corvane {
namespace {

using DiscordTls = boost::system::result<std::shared_ptr<net::TlsClient>, std::string>;

boost::asio::awaitable<startup::BodyOutcome> run_bot(std::string token, std::shared_ptr<Handler> handler,
                                                     DiscordTls tls, boost::system::result<Settings, startup::Fatal> settings) {
  if (!settings) co_return std::move(settings.error());
  const auto executor = co_await boost::asio::this_coro::executor;
  // First of all: from here on a signal stops the bot gracefully.
  StopSignals signals{executor, settings->stop_timeout};
  // Started before the client is built: the endpoints answer, and a busy address fails, before
  // anything is asked of Discord.
  auto gateways = std::make_shared<discord::GatewayStatusBoard>();
  auto monitoring = ops::Monitoring::start(executor, settings->monitoring, gateways);
  if (!monitoring) co_return startup::Fatal{std::move(monitoring.error().description), std::move(monitoring.error().causes)};
  if (!tls) co_return startup::ClientBuildFailed{"setting up TLS: " + tls.error()};
  // Named: g++ 12 mishandles temporaries built inside a co_await expression.
  discord::ClientOptions options;
  options.rest.tls = std::move(*tls);
  options.rest.budget = discord::in_process_budget(settings->global_rate);
  options.statuses = gateways;
  options.stop_timeout = settings->stop_timeout;
  if (settings->state_dir) options.sessions = std::make_shared<discord::FolderSessionStore>(*settings->state_dir, 0, 1);
  auto built = co_await discord::Client::build(std::move(token), std::move(handler), std::move(options));
  if (!built) co_return startup::ClientBuildFailed{std::move(built.error().description)};
  // Shared with the stop, which a signal may call after this frame is gone.
  auto client = std::make_shared<discord::Client>(std::move(*built));
  signals.on_stop([client] { client->shutdown(); });
  auto stopped = co_await client->start();
  if (!stopped) co_return startup::Fatal{std::move(stopped.error().description), std::move(stopped.error().causes)};
  co_return startup::Stopped{};
}

}  // namespace

startup::BotBody make_bot_body() {
  // The trust roots are loaded once, for both contexts: pixiv's and Discord's.
  const net::TrustRoots roots = net::TrustRoots::load();
  DiscordTls discord_tls = discord::make_discord_tls(roots);
  const auto settings = read_settings([](const char* name) { return std::getenv(name); });
  auto handler = std::make_shared<Handler>(fetch::FetchTransport::create(roots),
                                           settings ? settings->commands : handler::CommandSettings{});
  return [handler, discord_tls, settings](std::string token) {
    return run_bot(std::move(token), handler, discord_tls, settings);
  };
}

}  // namespace corvane
