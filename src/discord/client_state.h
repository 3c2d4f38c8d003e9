// What a client and its shards share: the REST handle, the handler, the options, the gateway's
// address and the shard range, and the stop. Inside the Discord layer only.
#pragma once

#include "discord/client.h"
#include "discord/coordination.h"
#include "discord/gateway_status.h"
#include "discord/shard_plan.h"
#include "net/tls_client.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace corvane::discord {

class Shard;

struct Client::State {
  std::shared_ptr<Rest> rest;
  std::shared_ptr<EventHandler> handler;
  ClientOptions options;
  std::string credential;
  std::string gateway_url;
  std::shared_ptr<net::TlsClient> tls;  // shared with the REST handle
  ShardRange range;                     // this process's shards
  unsigned max_concurrency = 1;
  std::optional<SessionStartLimit> session_starts;  // with sharding: what GET /gateway/bot said
  std::shared_ptr<IdentifySlots> slots;
  std::vector<std::shared_ptr<GatewayStatus>> statuses;  // one per shard of the range
  std::atomic<bool> started{false};

  std::mutex mutex;  // guards `stopping` and `shards`
  bool stopping = false;
  std::vector<std::shared_ptr<Shard>> shards;  // while start() runs

  bool stop_requested() {
    std::lock_guard lock{mutex};
    return stopping;
  }

  // From now on no handling starts, and each running shard stops gracefully.
  void stop_shards();
};

}  // namespace corvane::discord
