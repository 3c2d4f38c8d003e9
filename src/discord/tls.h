// TLS for Discord's hosts: TLS 1.2 and up with OpenSSL's defaults. One client context (and its
// session cache) serves the REST connections and the gateway.
#pragma once

#include "net/connection.h"
#include "net/tls_client.h"

#include <openssl/ssl.h>

#include <memory>
#include <string>

namespace corvane::discord {

using TlsStream = net::TlsStream;

inline net::TlsSettings discord_tls_settings() {
  net::TlsSettings settings;
  settings.min_version = TLS1_2_VERSION;
  settings.options = SSL_OP_ALL | SSL_OP_NO_COMPRESSION;
  return settings;
}

// Made once, at start-up. Error: what failed and OpenSSL's reason.
inline boost::system::result<std::shared_ptr<net::TlsClient>, std::string> make_discord_tls(
    const net::TrustRoots& roots) {
  return net::TlsClient::create(discord_tls_settings(), roots);
}

}  // namespace corvane::discord
