// The client contexts' per-connection set-up.
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <string>

#include "net/tls_context.h"
#include "net/tls_test_client.h"

namespace corvane::net {
namespace {

// OpenSSL keeps one error queue per thread, shared by every connection that runs there: a
// set-up failure names its own reason, never one that another connection left behind.
TEST(TlsContext, ASetUpFailureNamesItsOwnReason) {
  auto tls = client();
  SSL* ssl = SSL_new(tls->context().native_handle());
  ASSERT_NE(ssl, nullptr);
  ERR_raise(ERR_LIB_SSL, SSL_R_CERTIFICATE_VERIFY_FAILED);  // another connection's
  const auto prepared = prepare_client(ssl, std::string(300, 'a'), 0);  // too long for SNI
  ASSERT_FALSE(prepared);
  EXPECT_NE(prepared.error().find("setting the server name: "), std::string::npos) << prepared.error();
  EXPECT_EQ(prepared.error().find("certificate verify failed"), std::string::npos) << prepared.error();
  SSL_free(ssl);
}

}  // namespace
}  // namespace corvane::net
