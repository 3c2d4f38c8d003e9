// Shared set-up of the tests against a real redis-server on loopback: the runtime, a server of
// the test's own, and connections to it.
#pragma once

#include "coord/redis_connection.h"
#include "runtime/runtime.h"
#include "support/redis_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

namespace corvane::coord {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class RedisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto problem = test::RedisServer::problem(); !problem.empty()) GTEST_SKIP() << problem;
    server_ = std::make_unique<test::RedisServer>(server_settings());
  }

  virtual std::vector<std::string> server_settings() const { return {}; }

  // Short pauses and deadlines, so that a loss and a return fit in a test.
  // The test's server, as `user` with `password` in `db`.
  RedisAddress address(std::optional<std::string> user = {}, std::optional<std::string> password = {},
                       unsigned db = 0) const {
    return RedisAddress{"127.0.0.1", server_->port(), db, std::move(user), std::move(password)};
  }

  RedisOptions options(std::optional<RedisAddress> at = {}) const {
    RedisOptions options;
    options.address = at ? *at : address();
    options.connect_timeout = 2s;
    options.command_timeout = 1s;
    options.min_pause = 100ms;
    options.max_pause = 400ms;
    return options;
  }

  std::shared_ptr<RedisConnection> connect(std::optional<RedisAddress> at = {}) {
    auto opened = run(RedisConnection::open(runtime_.executor(), options(std::move(at))));
    if (!opened) throw std::runtime_error(opened.error());
    return std::move(*opened);
  }

  // Runs `task` on the runtime and waits for its result, failing the test after `bound`.
  template <class T>
  T run(boost::asio::awaitable<T> task, std::chrono::milliseconds bound = 30s) {
    auto result = boost::asio::co_spawn(runtime_.executor(), std::move(task), boost::asio::use_future);
    if (result.wait_for(bound) != std::future_status::ready) throw std::runtime_error("task did not finish in time");
    return result.get();
  }

  // Polls `ready` until it holds or `bound` passes.
  static bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds bound = 10s) {
    for (const auto until = Clock::now() + bound; !ready(); std::this_thread::sleep_for(10ms))
      if (Clock::now() >= until) return ready();
    return true;
  }

  Runtime runtime_{2};
  std::unique_ptr<test::RedisServer> server_;
};

}  // namespace corvane::coord
