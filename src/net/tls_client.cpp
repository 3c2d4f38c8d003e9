/*
 * Joins an OpenSSL client context to the session cache it feeds: create builds both, then prepare
 * readies each connection's SSL object, name check first and session second.
 */
#include "net/tls_client.h"

namespace corvane::net {

TlsClient::TlsClient(ssl_ctx_st* context, unsigned host_flags) : context_(context), host_flags_(host_flags) {
  // The context keeps the cache's address, so this object must stay where it was built.
  sessions_.attach(context_.native_handle());
}

boost::system::result<std::shared_ptr<TlsClient>, std::string> TlsClient::create(const TlsSettings& settings,
                                                                                const TrustRoots& roots) {
  auto context = make_client_context(settings, roots);
  if (!context) return context.error();
  // From here the Asio context owns the raw pointer.
  return std::shared_ptr<TlsClient>(new TlsClient(*context, settings.host_flags));
}

boost::system::result<void, std::string> TlsClient::prepare(ssl_st* ssl, std::string_view host,
                                                            const std::string& peer) {
  if (auto prepared = prepare_client(ssl, host, host_flags_); !prepared) return prepared;
  if (!sessions_.resume(ssl, peer)) return std::string("no memory");
  return {};
}

}  // namespace corvane::net
