// What an allocation failure inside OpenSSL's callbacks does: the step that needed the memory
// fails with OpenSSL's reason, and no exception passes through OpenSSL, which is C. This program
// replaces the global operator new so that a test can make allocations fail on its thread.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

#include "net/memory_handshake.h"
#include "net/tls_pair.h"

namespace {

// Allocations of at least this many bytes fail, on this thread.
thread_local std::size_t fail_from = SIZE_MAX;

// Allocations of `size` bytes or more fail while it lives.
struct FailingAllocations {
  explicit FailingAllocations(std::size_t size) { fail_from = size; }
  ~FailingAllocations() { fail_from = SIZE_MAX; }
};

}  // namespace

void* operator new(std::size_t size) {
  if (size >= fail_from) throw std::bad_alloc();
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace corvane::net {
namespace {

using namespace testing;
using boost::system::error_code;

TEST(AllocationFailure, AWriteWhoseRecordsFindNoRoomFails) {
  error_code ended;
  bool threw = false;
  run_pair(
      [](Server& peer) -> asio::awaitable<void> {
        char byte;
        error_code ignored;
        co_await peer.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ignored));
      },
      [&](TlsStream& stream) -> asio::awaitable<void> {
        asio::steady_timer finished(stream.get_executor(), asio::steady_timer::time_point::max());
        const std::string data(TlsStream::max_write, 'x');
        try {
          // The output buffer grows to take one record's worth; nothing else asks for as much.
          FailingAllocations failing(8 * 1024);
          stream.async_write_some(asio::buffer(data), [&](error_code ec, std::size_t) {
            ended = ec;
            finished.cancel();
          });
        } catch (...) {
          threw = true;
        }
        error_code ignored;
        if (!threw) co_await finished.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        stream.next_layer().close();
      });
  EXPECT_FALSE(threw) << "an exception passed through OpenSSL";
  EXPECT_EQ(ended.category(), asio::error::get_ssl_category()) << ended.message();
  EXPECT_EQ(ERR_GET_REASON(static_cast<unsigned long>(ended.value())), ERR_GET_REASON(ERR_R_MALLOC_FAILURE))
      << ended.message();
}

// OpenSSL hands each new session to the cache's callback; a session that cannot be kept is
// dropped there, and OpenSSL is told it was not taken.
TEST(AllocationFailure, ASessionThatCannotBeKeptIsDropped) {
  auto tls = client();
  SSL* ssl = SSL_new(tls->context().native_handle());
  ASSERT_TRUE(tls->prepare(ssl, "localhost", "localhost:443"));
  SSL_SESSION* session = SSL_SESSION_new();
  const auto new_session = SSL_CTX_sess_get_new_cb(tls->context().native_handle());
  ASSERT_NE(new_session, nullptr);
  int taken = -1;
  bool threw = false;
  try {
    FailingAllocations failing(0);
    taken = new_session(ssl, session);
  } catch (...) {
    threw = true;
  }
  EXPECT_FALSE(threw) << "an exception passed through OpenSSL";
  EXPECT_EQ(taken, 0);
  EXPECT_EQ(tls->sessions().size(), 0u);
  SSL_SESSION_free(session);
  SSL_free(ssl);
}

// A trust root of the bundle is parsed when a verification first asks for it; with no room for
// that, the verification fails as with an unknown issuer, and the next one finds it.
TEST(AllocationFailure, ATrustRootWithNoRoomToBeReadIsFoundLater) {
  pki();  // the test CA as SSL_CERT_FILE
  const auto verifying = client_context(TrustRoots::load());
  const auto server = server_context(pki());
  long failed = X509_V_OK;
  bool threw = false;
  try {
    FailingAllocations failing(0);
    failed = handshake(verifying.get(), server.get());
  } catch (...) {
    threw = true;
  }
  EXPECT_FALSE(threw) << "an exception passed through OpenSSL";
  EXPECT_EQ(failed, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
  EXPECT_EQ(handshake(verifying.get(), server.get()), X509_V_OK);
}

}  // namespace
}  // namespace corvane::net
