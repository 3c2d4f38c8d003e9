// Restart benchmark: the real corvane binary, inside a private network namespace, against the
// fake Discord (which keeps gateway sessions across processes) and a fake artwork site whose
// pages and images answer after a fixed latency. A steady stream of request messages (one link,
// one image each, each in its own channel) runs through a SIGTERM of the bot and a start of a
// new one a second after the first has exited. It prints the messages sent, handled, lost and
// posted twice, and the longest delay from a message's dispatch to its post. Needs root.
// With "kill" the first process gets SIGKILL instead, the crash it must also survive.
//   bench/restart/restart_bench [SECONDS_OF_STREAM] [PER_SECOND] [STOP_AFTER_SECONDS] [term|kill]
#include "e2e/private_network.h"
#include "support/child_process.h"
#include "support/fake_discord.h"
#include "support/http_server.h"
#include "support/test_pki.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace corvane::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto latency = 50ms;  // before each page and image answer

std::string record(long id) {
  return R"({"illust":{")" + std::to_string(id) + R"(":{"id":")" + std::to_string(id) +
         R"(","title":"t","urls":{"mini":"m","thumb":"t","small":"s","regular":"https://img.example.net/)" +
         std::to_string(id) + R"(.png","original":"o"}}}})";
}

// The answer after a pause: an empty first part, then the whole answer `latency` later.
test::Reply after_latency(std::string body, const std::string& type) {
  return test::Reply{{"", test::status_line(200, {{"content-type", type}, {"content-length", std::to_string(body.size())}}) +
                              "\r\n" + body},
                     latency};
}

bool logged_in(const test::FakeDiscord& discord, int connection) {
  return discord.wait_until(
      [&] {
        for (const auto& frame : discord.received())
          if (frame.connection >= connection && (frame.op() == 2 || frame.op() == 6)) return true;
        return false;
      },
      30s);
}

int run(int seconds, int per_second, int stop_after, int stop_signal) {
  const auto problem = test::enter_private_network(test::service_hosts());
  if (!problem.empty()) {
    std::fprintf(stderr, "restart_bench needs a private network namespace (root): %s\n", problem.c_str());
    return 1;
  }
  const auto pki = test::make_test_pki({"discord.com", "gateway.discord.gg", "www.pixiv.net", "img.example.net"}, {});
  const test::TlsFiles tls{pki.cert_file, pki.key_file};
  test::HttpServer site(
      [](const test::RecordedRequest& r) {
        const long id = std::atol(r.target.c_str() + r.target.rfind('/') + 1);
        const std::string page = "<!DOCTYPE html><html><head><meta id=\"meta-preload-data\" content='" + record(id) +
                                 "'></head><body></body></html>";
        return after_latency(page, "text/html; charset=UTF-8");
      },
      tls, test::site_address, 443);
  test::HttpServer images([](const test::RecordedRequest&) { return after_latency(std::string(64 * 1024, 'i'), "image/png"); },
                          tls, test::image_address, 443);
  test::FakeDiscord discord(test::on_discords_hosts(test::discord_address, pki.cert_file, pki.key_file));

  char folder[] = "/tmp/corvane-restart-bench-XXXXXX";
  if (!::mkdtemp(folder)) return 1;
  const std::vector<std::string> env = {"SSL_CERT_FILE=" + pki.ca_file, std::string("CORVANE_STATE_DIR=") + folder};
  auto start = [&] { return std::make_unique<test::ChildProcess>(std::vector<std::string>{CORVANE_BOT_PATH, "bench-token"}, env); };

  auto bot = start();
  if (!logged_in(discord, 1)) {
    std::fprintf(stderr, "the bot did not log in: %s\n", bot->err().c_str());
    return 1;
  }

  // The stream, on a thread of its own; the restart on this one.
  const int total = seconds * per_second;
  const auto period = std::chrono::microseconds(1'000'000 / per_second);
  std::vector<Clock::time_point> sent(total);
  const auto began = Clock::now();
  std::thread stream([&] {
    for (int i = 0; i < total; ++i) {
      std::this_thread::sleep_until(began + i * period);
      const long id = 1'000'000 + i;
      sent[i] = Clock::now();
      discord.dispatch("MESSAGE_CREATE", R"({"id":")" + std::to_string(id) + R"(","channel_id":")" +
                                             std::to_string(id) + R"(","content":".p https://www.pixiv.net/artworks/)" +
                                             std::to_string(id) + R"(","author":{"id":"5","username":"u"}})");
    }
  });

  std::this_thread::sleep_until(began + std::chrono::seconds(stop_after));
  const auto signalled = Clock::now();
  bot->signal(stop_signal);
  const auto status = bot->wait_exit(60s);
  const auto exited = Clock::now();
  std::this_thread::sleep_for(1s);
  const int connections = discord.connections();
  auto second = start();
  const bool resumed = logged_in(discord, connections + 1);
  const auto back = Clock::now();
  stream.join();

  // Every message should come to one post; wait for the stragglers.
  auto posts_of = [&](long id) {
    return discord.requests("POST", "/api/v8/channels/" + std::to_string(id) + "/messages");
  };
  const auto give_up = Clock::now() + 60s;
  while (Clock::now() < give_up) {
    bool all = true;
    for (int i = 0; i < total && all; ++i) all = !posts_of(1'000'000 + i).empty();
    if (all) break;
    std::this_thread::sleep_for(100ms);
  }
  std::this_thread::sleep_for(500ms);  // a post sent twice would have come by now

  int handled = 0, lost = 0, twice = 0;
  Clock::duration longest{};
  for (int i = 0; i < total; ++i) {
    const auto posts = posts_of(1'000'000 + i);
    if (posts.empty()) {
      ++lost;
      continue;
    }
    ++handled;
    if (posts.size() > 1) ++twice;
    longest = std::max(longest, posts.front().at - sent[i]);
  }
  bool resume_frame = false;
  for (const auto& frame : discord.received())
    if (frame.connection > connections && frame.op() == 6) resume_frame = true;

  auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::printf("corvane restart: %s; %d requests over %d s (%d per second), %s at %d s, a new process 1 s "
              "after the exit; latency %lld ms per page and image answer; CPUs online %ld\n",
              CORVANE_BOT_PATH, total, seconds, per_second, stop_signal == SIGKILL ? "SIGKILL" : "SIGTERM",
              stop_after, static_cast<long long>(latency.count()),
              ::sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("first process: exit status %d, %lld ms from the signal to the exit; second: %s %lld ms after the exit\n",
              status ? *status : -1000, static_cast<long long>(ms(exited - signalled)),
              resumed ? (resume_frame ? "resumed" : "identified") : "did not connect",
              static_cast<long long>(ms(back - exited)));
  std::printf("%8s %8s %8s %8s %18s\n", "sent", "handled", "lost", "twice", "longest delay ms");
  std::printf("%8d %8d %8d %8d %18lld\n", total, handled, lost, twice, static_cast<long long>(ms(longest)));
  // The second process saves its session as it stops: gone before its folder is.
  second->signal(SIGTERM);
  second->wait_exit(60s);
  std::filesystem::remove_all(folder);
  return lost == 0 && twice == 0 ? 0 : 2;
}

}  // namespace
}  // namespace corvane::bench

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 8;
  const int per_second = argc > 2 ? std::atoi(argv[2]) : 10;
  const int stop_after = argc > 3 ? std::atoi(argv[3]) : 3;
  const std::string how = argc > 4 ? argv[4] : "term";
  if (seconds <= 0 || per_second <= 0 || stop_after < 0 || stop_after >= seconds || (how != "term" && how != "kill")) {
    std::fprintf(stderr, "usage: restart_bench [SECONDS_OF_STREAM] [PER_SECOND] [STOP_AFTER_SECONDS] [term|kill]\n");
    return 2;
  }
  return corvane::bench::run(seconds, per_second, stop_after, how == "kill" ? SIGKILL : SIGTERM);
}
