/*
 * Builds OpenSSL client contexts and readies single connections for verification. The flow starts
 * with TrustRoots::load, which settles the certificate paths in the environment before OpenSSL
 * reads them, and its store then goes into every context that make_client_context returns.
 * prepare_client later ties one SSL object to the host it must reach, and handshake_failure words
 * what went wrong. Failures travel as text, taken from OpenSSL's per-thread error queue, which is
 * why the queue is cleared before calls whose reason will be reported.
 */
#include "net/tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <array>
#include <boost/asio/ip/address.hpp>
#include <cstdlib>
#include <mutex>

namespace corvane::net {
namespace {

// Order matters: the search stops at the first path that exists as a regular file.
constexpr std::array bundle_files = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Alpine
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // RHEL 7+
    "/etc/ssl/ca-bundle.pem",                             // openSUSE
    "/etc/pki/tls/cacert.pem",                            // OpenELEC
    "/etc/ssl/cert.pem",                                  // Arch, macOS, BSD
    "/usr/local/share/certs/ca-root-nss.crt",             // FreeBSD
    "/etc/openssl/certs/ca-certificates.crt",             // NetBSD
};
constexpr std::array cert_dirs = {
    "/etc/ssl/certs",         "/etc/pki/tls/certs", "/etc/certs", "/system/etc/security/cacerts",
    "/usr/local/share/certs", "/etc/openssl/certs",
};

// stat follows symbolic links, so a link to a bundle counts as a file.
bool is_file(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISREG(st.st_mode);
}
bool is_dir(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Takes the oldest queued error as the reason and drops the rest; with an empty queue the result
// is `what` alone.
std::string openssl_error(std::string_view what) {
  std::string out(what);
  if (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    out.append(": ").append(buf);
  }
  ERR_clear_error();
  return out;
}

}  // namespace

void find_trust_roots() {
  static std::once_flag once;
  std::call_once(once, [] {
    // File and directory are settled independently, and a variable already set is kept even if its
    // path does not exist.
    if (!std::getenv("SSL_CERT_FILE"))
      for (const char* f : bundle_files)
        if (is_file(f)) {
          ::setenv("SSL_CERT_FILE", f, 0);
          break;
        }
    if (!std::getenv("SSL_CERT_DIR"))
      for (const char* d : cert_dirs)
        if (is_dir(d)) {
          ::setenv("SSL_CERT_DIR", d, 0);
          break;
        }
  });
}

TrustRoots TrustRoots::load() {
  find_trust_roots();
  ERR_clear_error();
  TrustRoots roots;
  // store() is null only when this allocation fails; if loading the paths fails, the store stays
  // and load_error() is set beside it.
  roots.store_.reset(X509_STORE_new(), X509_STORE_free);
  if (!roots.store_)
    roots.load_error_ = openssl_error("loading the default trust roots");
  else if (!X509_STORE_set_default_paths(roots.store_.get()))
    roots.load_error_ = openssl_error("loading the default trust roots");
  return roots;
}

boost::system::result<ssl_ctx_st*, std::string> make_client_context(const TlsSettings& settings,
                                                                    const TrustRoots& roots) {
  if (settings.trust_roots_required && roots.load_error()) return *roots.load_error();
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return openssl_error("creating the TLS context");
  // Once ctx exists, each error exit goes through here, since the caller gets no pointer to free.
  auto fail = [&](std::string_view what) {
    SSL_CTX_free(ctx);
    return openssl_error(what);
  };
  if (!SSL_CTX_set_min_proto_version(ctx, settings.min_version))
    return fail("setting the TLS versions");
  // Must come before the options are set below, or it would wipe them too.
  if (settings.clear_options) SSL_CTX_clear_options(ctx, SSL_CTX_get_options(ctx));
  // Whatever the settings, a server's request to renegotiate (TLS 1.2) is refused: a handshake
  // in the middle of a stream makes a write wait for the peer's answer, and no server we talk to
  // needs one.
  SSL_CTX_set_options(ctx, settings.options | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_mode(ctx, settings.mode);
  if (settings.cipher_list && !SSL_CTX_set_cipher_list(ctx, settings.cipher_list))
    return fail("setting the cipher list");
  // Reached with a null store when the settings do not require trust roots; a context is still not
  // made without one.
  if (!roots.store()) return fail("loading the default trust roots");
  // Shared, not copied: the store's certificates are parsed once for the whole process.
  SSL_CTX_set1_cert_store(ctx, roots.store());
  // With SSL_VERIFY_PEER a client handshake fails if the chain does not verify; the null callback
  // leaves OpenSSL's verdict unchanged.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return ctx;
}

boost::system::result<void, std::string> prepare_client(ssl_st* ssl, std::string_view host,
                                                        unsigned host_flags) {
  ERR_clear_error();  // a failure below names its own reason, not one left on this thread
  // OpenSSL and make_address need a terminated string, which a string_view does not promise.
  const std::string name(host);
  boost::system::error_code ec;
  const auto address = boost::asio::ip::make_address(name, ec);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (!ec) {
    // No SNI for an address: server names are host names only.
    if (!X509_VERIFY_PARAM_set1_ip_asc(param, address.to_string().c_str()))
      return openssl_error("setting the expected certificate address");
    return {};
  }
  if (!SSL_set_tlsext_host_name(ssl, name.c_str())) return openssl_error("setting the server name");
  X509_VERIFY_PARAM_set_hostflags(param, host_flags);
  if (!X509_VERIFY_PARAM_set1_host(param, name.data(), name.size()))
    return openssl_error("setting the expected certificate name");
  return {};
}

std::string handshake_failure(ssl_st* ssl, const boost::system::error_code& ec) {
  std::string out = ec.message();
  const long verify = SSL_get_verify_result(ssl);
  // The result is also X509_V_OK when no certificate was checked, for instance after an early
  // disconnect; then ec's text stands alone.
  if (verify != X509_V_OK) out.append(": ").append(X509_verify_cert_error_string(verify));
  return out;
}

}  // namespace corvane::net
