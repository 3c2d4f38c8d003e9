// The settings the program reads from its environment, checked before anything goes to Discord.
#pragma once

#include "discord/gateway_compression.h"
#include "discord/global_budget.h"
#include "fetch/credential.h"
#include "discord/shard_plan.h"
#include "fetch/address_deny.h"
#include "main/redis_url.h"
#include "handler/commands.h"
#include "handler/request_settings.h"
#include "main/startup.h"
#include "ops/monitoring.h"

#include <boost/system/result.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace corvane {

struct Settings {
  // CORVANE_STOP_TIMEOUT: how long handlings under way may still run after SIGTERM or SIGINT.
  std::chrono::seconds stop_timeout{20};
  // CORVANE_STATE_DIR, else systemd's STATE_DIRECTORY (its first folder): where the gateway
  // session is saved for the next process. None: nothing is saved.
  std::optional<std::string> state_dir;
  // CORVANE_GLOBAL_RATE: Discord's global limit on the bot's REST requests, per second.
  unsigned global_rate = discord::default_global_rate;
  // CORVANE_GATEWAY_COMPRESSION: how the gateway's messages come compressed.
  discord::GatewayCompression gateway_compression = discord::GatewayCompression::payload;
  // CORVANE_COMMANDS and CORVANE_COMMAND_TIMEOUT: the message and slash commands.
  handler::CommandSettings commands;
  // CORVANE_PAGES, CORVANE_IMAGE_SIZE, CORVANE_NOTICES and CORVANE_UGOIRA: what a request posts
  // and says.
  handler::RequestSettings requests;
  // CORVANE_HTTP_ADDR and systemd's NOTIFY_SOCKET: what the operators' view starts.
  ops::MonitoringSettings monitoring;
  // CORVANE_SHARDS, CORVANE_PROCESSES and CORVANE_PROCESS_INDEX: how the bot splits its servers
  // over shards, and the shards over processes. None (CORVANE_SHARDS unset): one shard, 0 of 1,
  // as a bot that never heard of shards.
  std::optional<discord::Sharding> sharding;
  // CORVANE_REDIS_URL: where the processes of the bot coordinate; required with several.
  std::optional<RedisUrl> redis;
  // CORVANE_FETCH_DENY: addresses that pages and images are never fetched from, beside the
  // link-local ones.
  fetch::AddressDenyList fetch_deny;
  // CORVANE_PIXIV_SESSION_FILE: the login to pixiv, read from the file at start. None: the bot
  // visits pixiv without one.
  std::shared_ptr<fetch::Credential> pixiv_session;
};

inline constexpr std::chrono::seconds max_stop_timeout{3600};
// Far beyond the largest bots, and below what the shard arithmetic could overflow.
inline constexpr unsigned max_shards = 100'000;

// Reads the settings through `variable` (std::getenv in the program; null for an unset one). An
// empty value counts as unset (but an empty CORVANE_PROCESS_INDEX among several processes is
// bad). A bad value is the fatal error that ends the start, with the bad-setting status; so is a
// state folder, trust roots or a proxy URL that the checks of start_checks.h refuse.
boost::system::result<Settings, startup::Fatal> read_settings(
    const std::function<const char*(const char*)>& variable);

}  // namespace corvane
