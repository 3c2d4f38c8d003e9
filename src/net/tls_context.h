// The one maker of TLS client contexts: settings in, context out. The process makes its contexts
// at start-up, on the main thread before the workers run (finding the trust roots may set
// SSL_CERT_FILE and SSL_CERT_DIR), and loads the trust roots once for all of them.
#pragma once

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct ssl_ctx_st;
struct ssl_st;
struct x509_store_st;

namespace corvane::net {

// Once per process: sets SSL_CERT_FILE and SSL_CERT_DIR, where unset, to the first CA bundle
// and certificate directory found in the usual system locations.
void find_trust_roots();

// Why the CA bundle file at `path` gives the trust roots nothing, read as they read it (one entry
// at a time, so that the check leaves no parsed certificates behind): OpenSSL's reason. Nothing
// when it holds a certificate or a CRL.
std::optional<std::string> bundle_file_problem(const char* path);

// The certificates a client trusts: OpenSSL's default paths, which honour SSL_CERT_FILE and
// SSL_CERT_DIR. Loaded once and shared by every context (an X509_STORE is safe to share). The
// bundle file is read whole at load, but its certificates are kept as DER and parsed into the
// store only when a verification first asks for their subject, as the folder's are.
class TrustRoots {
 public:
  // Finds the trust roots, then loads them. A failure to load is kept, not fatal: each context
  // decides whether it may go on without them.
  static TrustRoots load();

  x509_store_st* store() const { return store_.get(); }
  // OpenSSL's reason when the default paths could not be loaded.
  const std::optional<std::string>& load_error() const { return load_error_; }

 private:
  std::shared_ptr<x509_store_st> store_;
  std::optional<std::string> load_error_;
};

// What differs between the process's client contexts.
struct TlsSettings {
  int min_version = 0;         // TLS1_VERSION, TLS1_2_VERSION, ...
  bool clear_options = false;  // start from no options at all rather than OpenSSL's defaults
  std::uint64_t options = 0;   // SSL_OP_... set on top
  long mode = 0;               // SSL_MODE_... set on top
  const char* cipher_list = nullptr;  // OpenSSL's default list when null
  unsigned host_flags = 0;     // X509_CHECK_FLAG_... for the certificate's name check
  bool trust_roots_required = false;  // a TrustRoots load error fails the context
};

// A new client context with `settings`, verifying peers against `roots`. The caller owns it
// (SSL_CTX_free). Error: what failed and OpenSSL's reason.
boost::system::result<ssl_ctx_st*, std::string> make_client_context(const TlsSettings& settings,
                                                                    const TrustRoots& roots);

// Per connection, before the handshake: SNI for a host name, and the certificate must match
// `host` (a name, checked with `host_flags`, or an IP address). `host` is bare (no brackets).
// Error: OpenSSL's reason.
boost::system::result<void, std::string> prepare_client(ssl_st* ssl, std::string_view host,
                                                        unsigned host_flags);

// What went wrong in a failed handshake: `ec`'s text and, when the certificate did not verify,
// the verification's reason.
std::string handshake_failure(ssl_st* ssl, const boost::system::error_code& ec);

}  // namespace corvane::net
