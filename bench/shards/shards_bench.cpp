// Shards benchmark: the real corvane binary, inside a private network namespace, against the fake
// Discord, once with CORVANE_SHARDS=N and once without it (one connection, the reference). For
// each it waits until every shard has identified and the process has been idle for a while, then
// reads its resident memory (VmRSS). For the sharded run it also reports, per identify bucket, the
// most identifies that arrived at the fake within any 5 s (Discord allows one). Needs root.
//   bench/shards/shards_bench [SHARDS] [MAX_CONCURRENCY] [IDLE_SECONDS]
//
// `shards_bench burst [MESSAGES]` prices Discord's global REST limit across processes instead: a
// burst of MESSAGES request messages (200 by default) over two shards, handled by two processes
// that share a real redis-server, and as the reference by one process running both shards. For
// each it reports the REST requests that reached the fake, the burst's length, and the most
// requests within any 1 s (Discord allows 50).
#include "e2e/private_network.h"
#include "support/child_process.h"
#include "support/fake_discord.h"
#include "support/http_server.h"
#include "support/redis_server.h"
#include "support/test_pki.h"
#include "support/time_windows.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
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
  for (auto& [bucket, times] : by_bucket) round.most_in_5s[bucket] = test::most_within(times, 5s);
  round.ok = sent.size() == count && discord.connections() == static_cast<int>(count);
  bot.signal(SIGTERM);
  bot.wait_exit(30s);
  return round;
}

struct Burst {
  bool ok = false;
  std::size_t requests = 0;
  double seconds = 0;  // from the first request of the burst to the last
  std::size_t most_in_1s = 0;
};

std::string page_fixture() {
  std::ifstream in(std::string(CORVANE_TEST_DATA_DIR) + "/pages/small.html", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// `messages` request messages spread over two shards' servers, handled by `processes` processes
// (with Redis when more than one).
Burst burst(const test::TestPki& pki, unsigned processes, unsigned messages) {
  std::optional<test::RedisServer> redis;
  if (processes > 1) redis.emplace();
  test::FakeDiscord discord(test::on_discords_hosts(test::discord_address, pki.cert_file, pki.key_file));
  const test::TlsFiles tls{pki.cert_file, pki.key_file};
  const std::string page = page_fixture();
  test::HttpServer site([&](const test::RecordedRequest&) {
    return test::respond(200, page, {{"content-type", "text/html; charset=UTF-8"}});
  }, tls, test::site_address, 443);
  test::HttpServer images([](const test::RecordedRequest& r) { return test::respond(200, "image " + r.target); }, tls,
                          test::image_address, 443);
  std::vector<std::unique_ptr<test::ChildProcess>> bots;
  for (unsigned index = 0; index < processes; ++index) {
    std::vector<std::string> env = {"SSL_CERT_FILE=" + pki.ca_file, "CORVANE_SHARDS=2",
                                    "CORVANE_PROCESSES=" + std::to_string(processes),
                                    "CORVANE_PROCESS_INDEX=" + std::to_string(index)};
    if (redis) env.push_back("CORVANE_REDIS_URL=" + redis->url());
    // The token begins with a bot's user id (123456789), which names its keys in Redis.
    bots.push_back(std::make_unique<test::ChildProcess>(std::vector<std::string>{CORVANE_BOT_PATH, "MTIzNDU2Nzg5.x.y"},
                                                        env));
  }
  auto identifies = [&] {
    std::size_t n = 0;
    for (const auto& frame : discord.received()) n += frame.op() == 2;
    return n;
  };
  Burst result;
  if (!discord.wait_until([&] { return identifies() >= 2; }, 30s)) {
    std::fprintf(stderr, "not every shard identified: %s\n", bots.front()->err().c_str());
    return result;
  }
  const auto began = Clock::now();
  for (unsigned i = 0; i < messages; ++i) {
    const std::uint64_t guild = std::uint64_t(i + 1) << 22;  // shard (i + 1) % 2
    const std::string id = std::to_string(100'000 + i), channel = std::to_string(200'000 + i);
    discord.dispatch_to_guild(guild, "MESSAGE_CREATE",
                              R"({"id":")" + id + R"(","channel_id":")" + channel + R"(","guild_id":")" +
                                  std::to_string(guild) +
                                  R"(","content":".p https://www.pixiv.net/artworks/102580488","author":{"id":"5","username":"u"}})");
  }
  // A handling ends when it has hidden the previews the second time.
  auto finished = [&] {
    std::size_t patches = 0;
    for (const auto& request : discord.requests()) patches += request.method == "PATCH";
    return patches >= 2 * messages;
  };
  result.ok = discord.wait_until(finished, std::chrono::seconds(30 + messages / 5));
  std::vector<Clock::time_point> times;
  for (const auto& request : discord.requests())
    if (request.at >= began) times.push_back(request.at);
  std::sort(times.begin(), times.end());
  result.requests = times.size();
  if (!times.empty()) result.seconds = std::chrono::duration<double>(times.back() - times.front()).count();
  result.most_in_1s = test::most_within(times, 1s);
  for (auto& bot : bots) bot->signal(SIGTERM);
  for (auto& bot : bots) bot->wait_exit(30s);
  return result;
}

int run_burst(unsigned messages) {
  const auto problem = test::enter_private_network(test::service_hosts());
  if (!problem.empty()) {
    std::fprintf(stderr, "shards_bench needs a private network namespace (root): %s\n", problem.c_str());
    return 1;
  }
  if (const auto missing = test::RedisServer::problem(); !missing.empty()) {
    std::fprintf(stderr, "shards_bench burst needs redis-server: %s\n", missing.c_str());
    return 1;
  }
  const auto pki = test::make_test_pki({"discord.com", "gateway.discord.gg", "www.pixiv.net", "img.example.net"}, {});
  const auto one = burst(pki, 1, messages);
  const auto two = burst(pki, 2, messages);
  std::printf("corvane burst: %s; %u messages over two shards; CPUs online %ld\n", CORVANE_BOT_PATH, messages,
              ::sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("%-34s %9s %9s %12s %16s\n", "run", "requests", "seconds", "requests/s", "most in any 1 s");
  auto row = [](const char* name, const Burst& b) {
    std::printf("%-34s %9zu %8.2fs %12.1f %16zu%s\n", name, b.requests, b.seconds,
                b.seconds > 0 ? static_cast<double>(b.requests) / b.seconds : 0.0, b.most_in_1s,
                b.ok ? "" : "  (not every message handled)");
  };
  row("one process, both shards", one);
  row("two processes through Redis", two);
  return one.ok && two.ok && one.most_in_1s <= 50 && two.most_in_1s <= 50 ? 0 : 2;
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
  if (argc > 1 && std::string(argv[1]) == "burst") {
    const int messages = argc > 2 ? std::atoi(argv[2]) : 200;
    if (messages < 1) {
      std::fprintf(stderr, "usage: shards_bench burst [MESSAGES]\n");
      return 2;
    }
    return corvane::bench::run_burst(static_cast<unsigned>(messages));
  }
  const int shards = argc > 1 ? std::atoi(argv[1]) : 16;
  const int max_concurrency = argc > 2 ? std::atoi(argv[2]) : 4;
  const int idle_seconds = argc > 3 ? std::atoi(argv[3]) : 5;
  if (shards < 1 || max_concurrency < 1 || idle_seconds < 0) {
    std::fprintf(stderr, "usage: shards_bench [SHARDS] [MAX_CONCURRENCY] [IDLE_SECONDS] | burst [MESSAGES]\n");
    return 2;
  }
  return corvane::bench::run(shards, max_concurrency, idle_seconds);
}
