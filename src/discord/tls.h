// TLS for Discord's hosts; included only by the translation units that already speak Beast.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <string>
#include <utility>

namespace corvane::discord {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// A client context that verifies peers against OpenSSL's default paths, so SSL_CERT_FILE and
// SSL_CERT_DIR are honoured.
inline boost::asio::ssl::context make_tls_context() {
  boost::asio::ssl::context context{boost::asio::ssl::context::tls_client};
  context.set_options(boost::asio::ssl::context::default_workarounds |
                      boost::asio::ssl::context::no_sslv2 | boost::asio::ssl::context::no_sslv3 |
                      boost::asio::ssl::context::no_tlsv1 | boost::asio::ssl::context::no_tlsv1_1);
  boost::system::error_code ignored;
  context.set_default_verify_paths(ignored);
  context.set_verify_mode(boost::asio::ssl::verify_peer);
  return context;
}

// SNI (for a host name, not an address) and verification of the certificate against `host`.
inline bool prepare_tls(TlsStream& stream, const std::string& host) {
  boost::system::error_code not_an_address;
  boost::asio::ip::make_address(host, not_an_address);
  if (not_an_address && !SSL_set_tlsext_host_name(stream.native_handle(), host.c_str())) return false;
  stream.set_verify_callback(boost::asio::ssl::host_name_verification(host));
  return true;
}

}  // namespace corvane::discord
