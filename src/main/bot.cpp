#include "main/bot.h"

#include "discord/client.h"
#include "discord/global_budget.h"
#include "discord/tls.h"
#include "fetch/fetch_transport.h"
#include "handler/handler.h"
#include "net/tls_context.h"

#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <utility>

namespace corvane {
namespace {

using DiscordTls = boost::system::result<std::shared_ptr<net::TlsClient>, std::string>;
using GlobalRate = boost::system::result<unsigned, std::string>;

// CORVANE_GLOBAL_RATE: Discord's global limit on the bot's REST requests, per second.
GlobalRate global_rate_setting() {
  const char* text = std::getenv("CORVANE_GLOBAL_RATE");
  if (text == nullptr) return discord::default_global_rate;
  if (auto rate = discord::parse_global_rate(text)) return *rate;
  return fmt::format("CORVANE_GLOBAL_RATE must be a whole number of requests per second from 1 to {}, not \"{}\"",
                     discord::max_global_rate, text);
}

boost::asio::awaitable<startup::BodyOutcome> run_bot(std::string token, std::shared_ptr<Handler> handler,
                                                     DiscordTls tls, GlobalRate rate) {
  if (!rate) co_return startup::Fatal{std::move(rate.error()), {}};
  if (!tls) co_return startup::ClientBuildFailed{"setting up TLS: " + tls.error()};
  // Named: g++ 12 mishandles temporaries built inside a co_await expression.
  discord::ClientOptions options;
  options.rest.tls = std::move(*tls);
  options.rest.budget = discord::in_process_budget(*rate);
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
  GlobalRate rate = global_rate_setting();
  return [handler, discord_tls, rate](std::string token) {
    return run_bot(std::move(token), handler, discord_tls, rate);
  };
}

}  // namespace corvane
