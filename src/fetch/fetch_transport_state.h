// The inside of a FetchTransport, for the fetch client's own translation units.
#pragma once

#include "fetch/fetch_transport.h"
#include "fetch/proxy.h"
#include "fetch/tls_session_cache.h"

#include <boost/asio/ssl/context.hpp>

namespace corvane::fetch {

struct FetchTransport::State {
  State(ssl_ctx_st* ctx, NoProxy np) : tls(ctx), proxies(process_proxies()), no_proxy(std::move(np)) {
    sessions.attach(tls.native_handle());
  }

  // Declared first: destroyed after the context whose connections may still hand it sessions.
  TlsSessionCache sessions;
  boost::asio::ssl::context tls;
  const ProxyEnv& proxies;
  const NoProxy no_proxy;
};

}  // namespace corvane::fetch
