#include "fetch/fetch_transport.h"

#include "fetch/fetch_transport_state.h"
#include "fetch/tls_context.h"

namespace corvane::fetch {

FetchTransport::FetchTransport(std::unique_ptr<State> state) : state_(std::move(state)) {}
FetchTransport::~FetchTransport() = default;

FetchResult<std::shared_ptr<FetchTransport>> FetchTransport::create() {
  auto context = make_client_context();
  if (!context) return FetchError{FetchError::Kind::SetupFailed, {}, context.error()};
  NoProxy no_proxy = NoProxy::from_env(process_env());
  auto state = std::make_unique<State>(*context, std::move(no_proxy));
  return std::shared_ptr<FetchTransport>(new FetchTransport(std::move(state)));
}

}  // namespace corvane::fetch
