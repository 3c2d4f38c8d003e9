// The test CA of this run, trusted through SSL_CERT_FILE, and client contexts that trust it.
#pragma once

#include <openssl/ssl.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

#include "net/tls_client.h"
#include "support/test_pki.h"

namespace corvane::net {

inline const test::TestPki& pki() {
  static const test::TestPki made = [] {
    auto pki = test::make_test_pki({"localhost"}, {"127.0.0.1"});
    ::setenv("SSL_CERT_FILE", pki.ca_file.c_str(), 1);
    return pki;
  }();
  return made;
}

inline std::shared_ptr<TlsClient> client(unsigned host_flags = 0) {
  pki();
  TlsSettings settings;
  settings.min_version = TLS1_2_VERSION;
  settings.host_flags = host_flags;
  settings.trust_roots_required = true;
  auto made = TlsClient::create(settings, TrustRoots::load());
  if (!made) throw std::runtime_error(made.error());
  return std::move(*made);
}

}  // namespace corvane::net
