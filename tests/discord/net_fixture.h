// Shared set-up of the tests that talk to the fake Discord over TLS on loopback.
#pragma once

#include "discord/rest.h"
#include "discord/tls.h"
#include "support/fake_discord.h"
#include "runtime/runtime.h"
#include "support/test_pki.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <stdexcept>

namespace corvane::discord {

using namespace std::chrono_literals;

class DiscordNet : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new test::TestPki(test::make_test_pki());
    // The client trusts what OpenSSL's default paths name.
    setenv("SSL_CERT_FILE", pki_->ca_file.c_str(), 1);
    tls_ = new_tls();
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
    tls_.reset();
  }

  void SetUp() override { fake_ = std::make_unique<test::FakeDiscord>(fake_options()); }

  static test::FakeDiscordOptions fake_options() {
    test::FakeDiscordOptions options;
    options.cert_file = pki_->cert_file;
    options.key_file = pki_->key_file;
    return options;
  }

  RestEndpoint endpoint(std::chrono::milliseconds timeout = 5s) const {
    return RestEndpoint{"127.0.0.1", fake_->port(), timeout, {}, tls_};
  }

  // Discord's TLS client, trusting what SSL_CERT_FILE names now.
  static std::shared_ptr<net::TlsClient> new_tls() {
    auto made = make_discord_tls(net::TrustRoots::load());
    if (!made) throw std::runtime_error(made.error());
    return std::move(*made);
  }

  // Runs `task` on the runtime and waits for its result, failing the test after `bound`.
  template <class T>
  T run(boost::asio::awaitable<T> task, std::chrono::milliseconds bound = 20s) {
    auto result = boost::asio::co_spawn(runtime_.executor(), std::move(task), boost::asio::use_future);
    if (result.wait_for(bound) != std::future_status::ready) throw std::runtime_error("task did not finish in time");
    return result.get();
  }

  static inline test::TestPki* pki_ = nullptr;
  static inline std::shared_ptr<net::TlsClient> tls_;
  Runtime runtime_{2};
  std::unique_ptr<test::FakeDiscord> fake_;
};

}  // namespace corvane::discord
