// A test program's private network whose name server never answers (private_network.h): a
// lookup of any name outside `hosts` waits out the resolver's timeout, `resolver_timeout_seconds`.
// Entered once, before the first test; where that cannot be done (not root, no unshare),
// `problem` says why, and each test skips with it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "e2e/private_network.h"

namespace corvane::test {

class SilentNetwork : public ::testing::Environment {
 public:
  SilentNetwork(std::vector<std::pair<std::string, std::string>> hosts, int resolver_timeout_seconds)
      : hosts_(std::move(hosts)), resolver_timeout_seconds_(resolver_timeout_seconds) {}

  void SetUp() override {
    problem = enter_private_network(hosts_);
    if (!problem.empty()) return;
    name_server = std::make_unique<SilentNameServer>(resolver_timeout_seconds_);
    problem = name_server->problem();
  }

  inline static std::string problem;
  inline static std::unique_ptr<SilentNameServer> name_server;

 private:
  std::vector<std::pair<std::string, std::string>> hosts_;
  int resolver_timeout_seconds_;
};

}  // namespace corvane::test
