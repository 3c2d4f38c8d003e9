// Helpers of the fetch client's tests: one io_context for every run, trusted test CAs, and
// short ways to fetch.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "fetch/fetch_client.h"
#include "fetch/fetch_transport.h"
#include "net/tls_context.h"
#include "support/http_server.h"
#include "support/test_pki.h"

namespace corvane::fetch::testing {

inline constexpr const char* site_referer = "https://www.pixiv.net/";

// Every run uses the same io_context, as a handling does: pooled connections belong to it.
inline boost::asio::io_context& test_context() {
  static boost::asio::io_context context;
  return context;
}

// Runs one coroutine to its end and returns its result.
template <class F>
auto run(F f) {
  using Value = typename std::invoke_result_t<F&>::value_type;
  std::optional<Value> out;
  auto& context = test_context();
  context.restart();
  boost::asio::co_spawn(
      context, [&]() -> boost::asio::awaitable<void> { out.emplace(co_await f()); },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  context.run();
  return std::move(*out);
}

struct TrustedPkis {
  test::TestPki main;        // localhost and 127.0.0.1
  test::TestPki other_name;  // other.example only
};

// Two certificate authorities that the clients trust, through a bundle named by SSL_CERT_FILE.
inline const TrustedPkis& trusted() {
  static const TrustedPkis pkis = [] {
    TrustedPkis made{test::make_test_pki({"localhost"}, {"127.0.0.1"}),
                     test::make_test_pki({"other.example"}, {})};
    const std::string bundle = made.main.dir + "/bundle.pem";
    std::ofstream out(bundle);
    for (const auto* pki : {&made.main, &made.other_name})
      out << std::ifstream(pki->ca_file).rdbuf();
    // Read when a client's TLS context loads the default verify paths.
    ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
    return made;
  }();
  return pkis;
}
inline const test::TestPki& trusted_pki() { return trusted().main; }

inline test::TlsFiles tls_files(const test::TestPki& pki) { return {pki.cert_file, pki.key_file}; }

// A transport of its own: reads the environment (the trusted bundle, the proxies, NO_PROXY) now.
// `deny` is a list of CIDRs as CORVANE_FETCH_DENY takes it.
inline std::shared_ptr<FetchTransport> new_transport(std::string_view deny = "") {
  trusted();
  auto deny_list = AddressDenyList::parse(deny);
  if (!deny_list) throw std::runtime_error(deny_list.error());
  auto made = FetchTransport::create(net::TrustRoots::load(), std::move(*deny_list));
  if (!made) throw std::runtime_error(made.error().to_string());
  return std::move(*made);
}

// The program's transport, shared by its clients as the process's is by every handling.
inline const std::shared_ptr<FetchTransport>& shared_transport() {
  // Its connections and request slots belong to the test context: made first, it goes last.
  test_context();
  static const std::shared_ptr<FetchTransport> transport = new_transport();
  return transport;
}

inline FetchClient make_client(FetchBounds bounds = {},
                               std::shared_ptr<FetchTransport> transport = shared_transport()) {
  HeaderMap defaults;
  EXPECT_TRUE(defaults.insert("referer", site_referer));
  auto made = FetchClient::create(std::move(transport), defaults, bounds);
  if (!made) throw std::runtime_error(made.error().to_string());
  return std::move(*made);
}

// Fetches `url` and reads its body as text (or bytes); the error of whichever step failed.
inline FetchResult<std::string> get(FetchClient& c, const std::string& url, bool text = true) {
  return run([&]() -> boost::asio::awaitable<FetchResult<std::string>> {
    auto response = co_await c.fetch(url);
    if (!response) co_return response.error();
    // (No co_await inside ?: here: g++ 12 miscompiles it.)
    if (text) co_return co_await c.read_text(std::move(*response));
    co_return co_await c.read_bytes(std::move(*response));
  });
}

inline FetchResult<FetchResponse> fetch_only(FetchClient& c, const std::string& url) {
  return run([&]() -> boost::asio::awaitable<FetchResult<FetchResponse>> {
    co_return co_await c.fetch(url);
  });
}

}  // namespace corvane::fetch::testing
