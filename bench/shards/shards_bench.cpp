// Shards benchmark: the real corvane binary, inside a private network namespace, against the fake
// Discord, once with CORVANE_SHARDS=N and once without it (one connection, the reference). For
// each it waits until every shard has identified and the process has been idle for a while, then
// reads its resident memory (VmRSS). For the sharded run it also reports, per identify bucket, the
// most identifies that arrived at the fake within any 5 s (Discord allows one). Needs root.
//   bench/shards/shards_bench [SHARDS] [MAX_CONCURRENCY] [IDLE_SECONDS]
#include "e2e/private_network.h"
#include "support/child_process.h"
#include "support/fake_discord.h"
#include "support/test_pki.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvane::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A "VmRSS"-style line of /proc/PID/status, in MB.
double status_mb(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(name + ":")) return std::atof(line.c_str() + name.size() + 1) / 1024.0;
  return 0;
}

struct Round {
  bool ok = false;
  double seconds_to_all = 0;  // from the start to the last identify
  double idle_mb = 0;
  double peak_mb = 0;
  std::map<unsigned, std::size_t> most_in_5s;  // per bucket
};

// The most of `times` (sorted) that fall within any window of 5 s.
std::size_t most_within_5s(const std::vector<Clock::time_point>& times) {
  std::size_t most = 0;
  for (std::size_t first = 0, last = 0; first < times.size(); ++first) {
    while (last < times.size() && times[last] - times[first] < 5s) ++last;
    most = std::max(most, last - first);
  }
  return most;
}

Round run(const test::TestPki& pki, std::optional<unsigned> shards, unsigned max_concurrency, int idle_seconds) {
  auto options = test::on_discords_hosts(test::discord_address, pki.cert_file, pki.key_file);
  options.max_concurrency = max_concurrency;
  test::FakeDiscord discord(options);
  std::vector<std::string> env = {"SSL_CERT_FILE=" + pki.ca_file};
  if (shards) env.push_back("CORVANE_SHARDS=" + std::to_string(*shards));
  const auto began = Clock::now();
  test::ChildProcess bot({CORVANE_BOT_PATH, "bench-token"}, env);

  const unsigned count = shards.value_or(1);
  auto identifies = [&] {
    std::vector<test::GatewayFrame> out;
    for (const auto& frame : discord.received())
      if (frame.op() == 2) out.push_back(frame);
    return out;
  };
  Round round;
  if (!discord.wait_until([&] { return identifies().size() >= count; }, std::chrono::seconds(10 + 6 * count))) {
    std::fprintf(stderr, "not every shard identified: %s\n", bot.err().c_str());
    return round;
  }
  const auto sent = identifies();
  round.seconds_to_all = std::chrono::duration<double>(sent.back().at - began).count();
  std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
  round.idle_mb = status_mb(bot.pid(), "VmRSS");
  round.peak_mb = status_mb(bot.pid(), "VmHWM");

  std::map<unsigned, std::vector<Clock::time_point>> by_bucket;
  for (const auto& frame : sent) by_bucket[static_cast<unsigned>(std::max(frame.shard, 0)) % max_concurrency].push_back(frame.at);
  for (auto& [bucket, times] : by_bucket) round.most_in_5s[bucket] = most_within_5s(times);
  round.ok = sent.size() == count && discord.connections() == static_cast<int>(count);
  bot.signal(SIGTERM);
  bot.wait_exit(30s);
  return round;
}

int run(unsigned shards, unsigned max_concurrency, int idle_seconds) {
  const auto problem = test::enter_private_network(test::service_hosts());
  if (!problem.empty()) {
    std::fprintf(stderr, "shards_bench needs a private network namespace (root): %s\n", problem.c_str());
    return 1;
  }
  const auto pki = test::make_test_pki({"discord.com", "gateway.discord.gg", "www.pixiv.net", "img.example.net"}, {});
  const auto one = run(pki, std::nullopt, 1, idle_seconds);
  const auto many = run(pki, shards, max_concurrency, idle_seconds);

  std::printf("corvane shards: %s; max_concurrency %u, idle %d s after the last identify; CPUs online %ld\n",
              CORVANE_BOT_PATH, max_concurrency, idle_seconds, ::sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("%-22s %8s %14s %12s %12s %26s\n", "run", "shards", "all identified", "idle RSS MB", "peak RSS MB",
              "most identifies in 5 s");
  auto row = [](const char* name, unsigned count, const Round& r) {
    std::size_t most = 0;
    for (const auto& [bucket, n] : r.most_in_5s) most = std::max(most, n);
    std::printf("%-22s %8u %13.1fs %12.1f %12.1f %26zu\n", name, count, r.seconds_to_all, r.idle_mb, r.peak_mb, most);
  };
  row("CORVANE_SHARDS unset", 1, one);
  row(("CORVANE_SHARDS=" + std::to_string(shards)).c_str(), shards, many);
  std::printf("per bucket:");
  for (const auto& [bucket, n] : many.most_in_5s) std::printf(" %u:%zu", bucket, n);
  std::printf("\n");
  std::size_t most = 0;
  for (const auto& [bucket, n] : many.most_in_5s) most = std::max(most, n);
  return one.ok && many.ok && most <= 1 ? 0 : 2;
}

}  // namespace
}  // namespace corvane::bench

int main(int argc, char** argv) {
  const int shards = argc > 1 ? std::atoi(argv[1]) : 16;
  const int max_concurrency = argc > 2 ? std::atoi(argv[2]) : 4;
  const int idle_seconds = argc > 3 ? std::atoi(argv[3]) : 5;
  if (shards < 1 || max_concurrency < 1 || idle_seconds < 0) {
    std::fprintf(stderr, "usage: shards_bench [SHARDS] [MAX_CONCURRENCY] [IDLE_SECONDS]\n");
    return 2;
  }
  return corvane::bench::run(shards, max_concurrency, idle_seconds);
}
