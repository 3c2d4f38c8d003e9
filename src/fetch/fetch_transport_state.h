// The inside of a FetchTransport, for the fetch client's own translation units.
#pragma once

#include "fetch/fetch_transport.h"
#include "fetch/proxy.h"
#include "net/connection.h"
#include "net/idle_pool.h"
#include "net/request_slots.h"
#include "net/tls_client.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace corvane::fetch {

// What an idle connection can serve: the same scheme, host and port, reached the same way.
struct PoolKey {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  const ProxyServer* proxy = nullptr;  // one of the process's proxies, or none
  bool tunnel = false;
  bool operator==(const PoolKey&) const = default;
};

// At most this many requests to one host at once, each on a connection of its own; the others
// wait their turn. A burst of handlings then shares a few connections (each new one costs a TLS
// handshake, more than the request it carries) and stays polite to the site.
inline constexpr std::size_t max_requests_per_host = 16;

// Idle connections of every client of the process: as many per key as may be open at once, so
// that a burst's connections all serve the next one.
inline constexpr net::PoolLimits pool_limits{max_requests_per_host, 4 * max_requests_per_host,
                                             std::chrono::seconds(90)};

struct FetchTransport::State {
  State(std::shared_ptr<net::TlsClient> t, NoProxy np, AddressDenyList d)
      : tls(std::move(t)), proxies(process_proxies()), no_proxy(std::move(np)), deny(std::move(d)) {}

  // The request slots of `host`, made on first use. Kept for the transport's life: the hosts are
  // those of the site, its images and their redirects.
  net::RequestSlots& slots(const std::string& host) {
    std::lock_guard lock(slots_mutex);
    auto& slots = slots_by_host[host];
    if (!slots) slots = std::make_unique<net::RequestSlots>(max_requests_per_host);
    return *slots;
  }

  std::shared_ptr<net::TlsClient> tls;
  const ProxyEnv& proxies;
  const NoProxy no_proxy;
  const AddressDenyList deny;
  // After the TLS client: the connections go first.
  net::IdlePool<PoolKey, net::Connection> idle{pool_limits};

 private:
  std::mutex slots_mutex;
  std::map<std::string, std::unique_ptr<net::RequestSlots>, std::less<>> slots_by_host;
};

}  // namespace corvane::fetch
