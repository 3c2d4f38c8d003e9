// What every fetch client of the process shares: the TLS client (context and session cache),
// the proxies and the NO_PROXY list, the idle connections and each host's request slots. Built
// once, at start-up on the main thread before the workers run, then shared by the per-message
// clients, which cost next to nothing. Its connections belong to the execution context of the
// requests that made them: the transport must go before that context does.
#pragma once

#include "fetch/address_deny.h"
#include "fetch/fetch_client.h"

#include <memory>

namespace corvane::net {
class TrustRoots;
}

namespace corvane::fetch {

class FetchTransport {
 public:
  // Reads the proxy variables and NO_PROXY now. No connection goes to an address of `deny`.
  // SetupFailed when the trust roots could not be loaded or the TLS context cannot be created or
  // configured.
  static FetchResult<std::shared_ptr<FetchTransport>> create(const net::TrustRoots& roots,
                                                             AddressDenyList deny = {});

  FetchTransport(const FetchTransport&) = delete;
  FetchTransport& operator=(const FetchTransport&) = delete;
  ~FetchTransport();

  struct State;
  State& state() { return *state_; }

 private:
  explicit FetchTransport(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace corvane::fetch
