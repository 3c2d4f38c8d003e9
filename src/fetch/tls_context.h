// The OpenSSL side of the fetch client: the client context and the per-connection settings.
#pragma once

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>
#include <string>
#include <string_view>

struct ssl_ctx_st;
struct ssl_st;

namespace corvane::fetch {

// Once per process: sets SSL_CERT_FILE and SSL_CERT_DIR, where unset, to the first CA bundle
// and certificate directory found in the usual system locations.
void find_trust_roots();

// A new client context with the fetch client's protocol versions, options, modes, ciphers and
// the default verify paths. The caller owns it (SSL_CTX_free). Error: OpenSSL's reason.
boost::system::result<ssl_ctx_st*, std::string> make_client_context();

// Per connection, before the handshake: SNI for a host name, and the certificate must match
// `host` (a name without partial wildcards, or an IP address). `host` is bare (no brackets).
// Error: OpenSSL's reason.
boost::system::result<void, std::string> prepare_client(ssl_st* ssl, std::string_view host);

// What went wrong in a failed handshake: `ec`'s text and, when the certificate did not verify,
// the verification's reason.
std::string handshake_failure(ssl_st* ssl, const boost::system::error_code& ec);

}  // namespace corvane::fetch
