#include "main/bot.h"

#include "coord/redis_coordination.h"
#include "discord/client.h"
#include "discord/global_budget.h"
#include "discord/identify_slots.h"
#include "discord/tls.h"
#include "fetch/fetch_transport.h"
#include "handler/handler.h"
#include "main/settings.h"
#include "main/signals.h"
#include "net/tls_context.h"
#include "ops/monitoring.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <utility>

namespace corvane {
namespace {

using DiscordTls = boost::system::result<std::shared_ptr<net::TlsClient>, std::string>;
using Shared = boost::system::result<coord::RedisCoordination, startup::Fatal>;

// How long the claims' last writes may take after the client stopped.
constexpr std::chrono::seconds settle_bound{2};

// The work this process shares with the bot's others through Redis, whose keys carry the bot's
// user id: the token holds it, so no request to Discord is needed first.
boost::asio::awaitable<Shared> share_through_redis(boost::asio::any_io_executor executor, std::string_view token,
                                                   const RedisUrl& url) {
  const auto bot = discord::bot_user_id(token);
  if (!bot)
    co_return startup::Fatal{"cannot share work through Redis (CORVANE_REDIS_URL)",
                             {"the token does not begin with the bot's user id"}};
  coord::RedisAddress address{url.host, url.port, url.database, std::nullopt, std::nullopt};
  if (!url.user.empty()) address.user = url.user;
  if (!url.password.empty()) address.password = url.password;
  const std::string where = address.where();
  // Named: g++ 12 mishandles temporaries built inside a co_await expression.
  coord::RedisOptions options{std::move(address)};
  auto opening = coord::RedisConnection::open(std::move(executor), std::move(options));
  auto redis = co_await std::move(opening);
  if (!redis) co_return startup::Fatal{fmt::format("cannot connect to Redis at {} (CORVANE_REDIS_URL)", where), {redis.error()}};
  auto starting = coord::RedisCoordination::start(std::move(*redis), *bot);
  auto started = co_await std::move(starting);
  if (!started)
    co_return startup::Fatal{fmt::format("Redis at {} refused the shared rules' scripts (CORVANE_REDIS_URL)", where),
                             {started.error()}};
  co_return std::move(*started);
}

// The exit status of a client error: its own for what Discord refused for good, else `otherwise`.
int status_of(const discord::Error& error, int otherwise) {
  switch (error.refused) {
    case discord::Error::Refused::token: return startup::refused_token_status;
    case discord::Error::Refused::intents: return startup::refused_intents_status;
    case discord::Error::Refused::nothing: break;
  }
  return otherwise;
}

boost::asio::awaitable<startup::BodyOutcome> start_and_run(std::string token, Handler::Transport transport,
                                                           DiscordTls tls, Settings settings,
                                                           std::shared_ptr<StopSignals> signals) {
  const auto executor = co_await boost::asio::this_coro::executor;
  // Started before the client is built: the endpoints answer, and a busy address fails, before
  // anything is asked of Discord.
  auto gateways = std::make_shared<discord::GatewayStatusBoard>();
  auto monitoring = ops::Monitoring::start(executor, settings.monitoring, gateways);
  if (!monitoring) co_return startup::Fatal{std::move(monitoring.error().description), std::move(monitoring.error().causes)};
  // Also before anything is asked of Discord: a Redis named but out of reach ends the start.
  std::optional<coord::RedisCoordination> shared;
  if (settings.redis) {
    Shared opened = co_await share_through_redis(executor, token, *settings.redis);
    if (!opened) co_return std::move(opened.error());
    shared = std::move(*opened);
  }
  if (!tls) co_return startup::ClientBuildFailed{"setting up TLS: " + tls.error()};
  auto handler = std::make_shared<Handler>(std::move(transport),
                                           shared ? shared->claims() : discord::in_process_claims(),
                                           settings.commands, settings.requests);
  handler->use_pixiv_session(settings.pixiv_session);
  // Named: g++ 12 mishandles temporaries built inside a co_await expression.
  discord::ClientOptions options;
  options.rest.tls = std::move(*tls);
  options.rest.budget = discord::in_process_budget(settings.global_rate);
  if (shared) options.rest.budget = shared->budget(settings.global_rate, std::move(options.rest.budget));
  options.statuses = gateways;
  options.channels = handler->channels();
  options.stop_timeout = settings.stop_timeout;
  options.compression = settings.gateway_compression;
  options.sharding = settings.sharding;
  if (shared) {
    // Shared, turns to identify hold across the processes, and a session is resumed wherever the
    // next process starts.
    options.identify_slots = shared->identify_slots(
        std::make_shared<discord::InProcessIdentifySlots>(options.identify_spacing));
    options.sessions = [shared = *shared](discord::ShardId shard) { return shared.session_store(shard.id, shard.count); };
  } else if (settings.state_dir) {
    options.sessions = [folder = *settings.state_dir](discord::ShardId shard) {
      return std::make_shared<discord::FolderSessionStore>(folder, shard.id, shard.count);
    };
  }
  std::shared_ptr<discord::EventHandler> events = handler;
  if (shared) events = shared->cuttable(std::move(events));  // a claim lost to another process cuts its handling
  auto built = co_await discord::Client::build(std::move(token), std::move(events), std::move(options));
  if (!built) co_return startup::ClientBuildFailed{std::move(built.error().description), status_of(built.error(), 101)};
  // Shared with the stop, which a signal may call after this frame is gone. From here on a
  // signal stops the client gracefully.
  auto client = std::make_shared<discord::Client>(std::move(*built));
  signals->on_stop([client] { client->shutdown(); });
  auto stopped = co_await client->start();
  // The claims of handlings that ended or were cut during the stop reach Redis before the exit.
  if (shared) co_await shared->settle(settle_bound);
  if (!stopped)
    co_return startup::Fatal{std::move(stopped.error().description), std::move(stopped.error().causes),
                             status_of(stopped.error(), 1)};
  co_return startup::Stopped{};
}

// How the body ended: the start-up's task, or a stop signal that came before the client ran.
using BodyEnd = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::exception_ptr,
                                                                   startup::BodyOutcome)>;

boost::asio::awaitable<startup::BodyOutcome> run_bot(std::string token, Handler::Transport transport, DiscordTls tls,
                                                     boost::system::result<Settings, startup::Fatal> settings) {
  if (!settings) co_return std::move(settings.error());
  const auto executor = co_await boost::asio::this_coro::executor;
  auto ended = std::make_shared<BodyEnd>(executor, 2);
  // First of all: from here on a signal stops the bot. Until the client runs, nothing is under
  // way that a stop must wait for (a Redis or a Discord that does not answer could hold the start
  // up for half a minute): the body ends at once, leaving the start-up's task behind.
  auto signals = std::make_shared<StopSignals>(executor, settings->stop_timeout);
  signals->on_stop([ended] { ended->try_send(boost::system::error_code{}, nullptr, startup::Stopped{}); });
  boost::asio::co_spawn(executor,
                        start_and_run(std::move(token), std::move(transport), std::move(tls), std::move(*settings), signals),
                        [ended](std::exception_ptr failure, startup::BodyOutcome outcome) {
                          ended->try_send(boost::system::error_code{}, failure, std::move(outcome));
                        });
  auto [failure, outcome] = co_await ended->async_receive(boost::asio::use_awaitable);
  if (failure) std::rethrow_exception(failure);
  co_return std::move(outcome);
}

}  // namespace

startup::BotBody make_bot_body() {
  // Read before the trust roots are found, which sets SSL_CERT_FILE and SSL_CERT_DIR where they are
  // unset: the checks look at what the operator set.
  const auto settings = read_settings([](const char* name) { return std::getenv(name); });
  // The trust roots are loaded once, for both contexts: pixiv's and Discord's.
  const net::TrustRoots roots = net::TrustRoots::load();
  // With settings that fail, the start ends on their error before any fetch.
  Handler::Transport transport = fetch::FetchTransport::create(roots, settings ? settings->fetch_deny : fetch::AddressDenyList{});
  DiscordTls discord_tls = discord::make_discord_tls(roots);
  return [transport, discord_tls, settings](std::string token) {
    return run_bot(std::move(token), transport, discord_tls, settings);
  };
}

}  // namespace corvane
