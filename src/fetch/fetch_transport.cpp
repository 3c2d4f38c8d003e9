/*
 * Builds the shared transport in one pass: the TLS client comes first, and a failure there returns
 * before the proxy environment is read; then client, NO_PROXY list and deny list move into one
 * State.
 */
#include "fetch/fetch_transport.h"

#include "fetch/fetch_transport_state.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace corvane::fetch {
namespace {

// Pages and images come from hosts of every age: TLS 1.0 and up, with a cipher list of its own.
net::TlsSettings fetch_tls_settings() {
  net::TlsSettings settings;
  settings.min_version = TLS1_VERSION;
  settings.clear_options = true;
  // SSL_OP_ALL includes DONT_INSERT_EMPTY_FRAGMENTS; masking it out keeps OpenSSL's empty-fragment
  // countermeasure for CBC ciphers, which matters while TLS 1.0 is accepted.
  settings.options =
      (SSL_OP_ALL & ~SSL_OP_DONT_INSERT_EMPTY_FRAGMENTS) | SSL_OP_NO_COMPRESSION | SSL_OP_NO_SSLv3;
  // A retried write may come from a buffer that has moved; released buffers make idle connections
  // cheaper to hold.
  settings.mode = SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                  SSL_MODE_AUTO_RETRY | SSL_MODE_RELEASE_BUFFERS;
  settings.cipher_list = "DEFAULT:!aNULL:!eNULL:!MD5:!3DES:!DES:!RC4:!IDEA:!SEED:!aDSS:!SRP:!PSK";
  settings.host_flags = X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS;
  settings.trust_roots_required = true;
  return settings;
}

}  // namespace

FetchTransport::FetchTransport(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here because unique_ptr can delete State only where its definition is visible.
FetchTransport::~FetchTransport() = default;

FetchResult<std::shared_ptr<FetchTransport>> FetchTransport::create(const net::TrustRoots& roots,
                                                                     AddressDenyList deny) {
  auto tls = net::TlsClient::create(fetch_tls_settings(), roots);
  if (!tls) return FetchError{FetchError::Kind::SetupFailed, {}, tls.error()};
  NoProxy no_proxy = NoProxy::from_env(process_env());
  auto state = std::make_unique<State>(std::move(*tls), std::move(no_proxy), std::move(deny));
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<FetchTransport>(new FetchTransport(std::move(state)));
}

}  // namespace corvane::fetch
