// One TLS handshake between a client context made on given trust roots and a server with a test
// certificate, over a pair of memory BIOs on the calling thread: OpenSSL's whole verification,
// with no socket and no allocation of our own on the way.
#pragma once

#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <utility>

#include "net/tls_context.h"
#include "support/test_pki.h"

namespace corvane::net {

using ContextPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

inline ContextPtr client_context(const TrustRoots& roots) {
  TlsSettings settings;
  settings.min_version = TLS1_2_VERSION;
  auto made = make_client_context(settings, roots);
  EXPECT_TRUE(made) << (made ? "" : made.error());
  return {made ? *made : nullptr, SSL_CTX_free};
}

inline ContextPtr server_context(const test::TestPki& pki) {
  ContextPtr ctx{SSL_CTX_new(TLS_server_method()), SSL_CTX_free};
  EXPECT_EQ(SSL_CTX_use_certificate_file(ctx.get(), pki.cert_file.c_str(), SSL_FILETYPE_PEM), 1);
  EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx.get(), pki.key_file.c_str(), SSL_FILETYPE_PEM), 1);
  return ctx;
}

// One handshake between `client` and a server of `server` over a pair of memory BIOs, on the
// calling thread. The client's verification result: X509_V_OK when the server's certificate
// verified.
inline long handshake(SSL_CTX* client, SSL_CTX* server) {
  SSL* c = SSL_new(client);
  SSL* s = SSL_new(server);
  BIO* cb = nullptr;
  BIO* sb = nullptr;
  BIO_new_bio_pair(&cb, 0, &sb, 0);
  SSL_set_bio(c, cb, cb);
  SSL_set_bio(s, sb, sb);
  EXPECT_TRUE(prepare_client(c, "localhost", 0));
  SSL_set_connect_state(c);
  SSL_set_accept_state(s);
  bool client_done = false, server_done = false, failed = false;
  for (int round = 0; round < 20 && !(client_done && server_done) && !failed; ++round) {
    for (auto [ssl, done] : {std::pair{c, &client_done}, std::pair{s, &server_done}}) {
      if (*done) continue;
      const int r = SSL_do_handshake(ssl);
      if (r == 1) *done = true;
      else if (const int e = SSL_get_error(ssl, r); e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE)
        failed = true;
    }
  }
  const long result = SSL_get_verify_result(c);
  EXPECT_EQ(client_done && server_done, result == X509_V_OK) << X509_verify_cert_error_string(result);
  SSL_free(c);
  SSL_free(s);
  return result;
}

}  // namespace corvane::net
