// The inside of a FetchTransport, for the fetch client's own translation units.
#pragma once

#include "fetch/fetch_transport.h"
#include "fetch/proxy.h"
#include "net/tls_client.h"

namespace corvane::fetch {

struct FetchTransport::State {
  State(std::shared_ptr<net::TlsClient> t, NoProxy np)
      : tls(std::move(t)), proxies(process_proxies()), no_proxy(std::move(np)) {}

  std::shared_ptr<net::TlsClient> tls;
  const ProxyEnv& proxies;
  const NoProxy no_proxy;
};

}  // namespace corvane::fetch
