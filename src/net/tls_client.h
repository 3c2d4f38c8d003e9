// One TLS client context of the process with its session cache: what a connection needs to
// start TLS. Made once at start-up and shared by every connection of its kind.
#pragma once

#include "net/tls_context.h"
#include "net/tls_session_cache.h"

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>
#include <string_view>

namespace corvane::net {

class TlsClient {
 public:
  // Error: what failed and OpenSSL's reason.
  static boost::system::result<std::shared_ptr<TlsClient>, std::string> create(const TlsSettings& settings,
                                                                               const TrustRoots& roots);
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  boost::asio::ssl::context& context() { return context_; }
  TlsSessionCache& sessions() { return sessions_; }

  // Per connection, before the handshake: SNI and the certificate's name check for `host` (bare,
  // no brackets), and the last session `peer` gave, offered for resumption. Error: OpenSSL's
  // reason.
  boost::system::result<void, std::string> prepare(ssl_st* ssl, std::string_view host, const std::string& peer);

 private:
  TlsClient(ssl_ctx_st* context, unsigned host_flags);

  // Declared first: destroyed after the context whose connections may still hand it sessions.
  TlsSessionCache sessions_;
  boost::asio::ssl::context context_;
  unsigned host_flags_;
};

}  // namespace corvane::net
