// Animated works through the whole bot: the release corvane binary in a private network namespace,
// as load_bench runs it, handling ".p" messages of three ugoira links each (a 600×600 work of 100
// JPEG frames in a stored zip, test::draw_textured_frame), once posting each as an animated WebP
// (CORVANE_UGOIRA=webp) and once as the still of its first frame (unset), in turn, in the same run.
// It prints the bot's CPU per link of both, the wall time of the round, the bot's peak resident
// memory, and the posts against those expected. Needs root (unshare):
//
//   bench/load/animation_load_bench [repeats=3] [bot=PATH] [MESSAGES...]   (1 and 4 by default)
#include "bot_process.h"
#include "e2e/private_network.h"
#include "support/child_process.h"
#include "support/fake_discord.h"
#include "support/http_server.h"
#include "support/test_pki.h"
#include "support/ugoira_fixture.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace corvane::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int frames = 100;
constexpr int side = 600;
constexpr int links_per_message = 3;
// The default comes from the build. main replaces it when given "bot=", which must happen before
// the first round, as round() starts this path.
std::string bot_path = CORVANE_BOT_PATH;

// The work's JSON sits in the content attribute of a meta tag, keyed by the id. Of the image URLs
// just "regular" is a complete one; its /still/ path is answered by the image server with the
// first frame.
std::string page_of(const std::string& id) {
  return R"(<!DOCTYPE html><html><head><meta id="meta-preload-data" content='{"illust":{")" + id + R"(":{"id":")" +
         id + R"(","title":"t","illustType":2,"urls":{"mini":"m","thumb":"t","small":"s","regular":"https://img.example.net/still/)" +
         id + R"(.jpg","original":"o"}}}}'></head><body></body></html>)";
}

std::string meta_of(const std::string& id) {
  std::string list;
  // The delays cycle through 40, 60, 80 and 100: frame 3 gets 40 + 3 * 20 = 100 and frame 4 gets
  // 40 again. The 100 frames add up to 25 * 280 = 7,000.
  for (int i = 0; i < frames; ++i)
    list += (i ? "," : "") + (R"({"file":")" + test::frame_name(i) + R"(","delay":)" + std::to_string(40 + i % 4 * 20) + "}");
  // The zip's URL carries the work's id, so links differ in URL although the server answers each
  // with the same bytes.
  return R"({"error":false,"message":"","body":{"src":"https://img.example.net/zip/)" + id +
         R"(.zip","originalSrc":"o","mime_type":"image/jpeg","frames":[)" + list + "]}}";
}

// An `expected` of 0 marks a round that ran out of time; main then reports it as BAD whatever was
// posted.
struct Round {
  double cpu_seconds = 0, wall_seconds = 0, peak_mb = 0;
  std::size_t posts = 0, expected = 0;
};

// Holds what the rounds share: the certificates, the drawn frames and the site and image servers.
// Each round() adds its own fake Discord and bot process, so no state of the bot passes from one
// round to the next.
class Bench {
 public:
  Bench() : pki_(test::make_test_pki({"discord.com", "gateway.discord.gg", "www.pixiv.net", "img.example.net"}, {})) {
    std::vector<test::ZipEntry> entries;
    // The frames are drawn and encoded once, here, so this work stays out of the measured rounds.
    // The first entry's file doubles as the still.
    for (int i = 0; i < frames; ++i) entries.push_back({test::frame_name(i), test::jpeg_file(test::draw_textured_frame(side, i)), false});
    still_ = entries.front().bytes;
    zip_ = test::zip_file(entries);
    const test::TlsFiles tls{pki_.cert_file, pki_.key_file};
    site_ = std::make_unique<test::HttpServer>(
        [](const test::RecordedRequest& r) {
          // The id is the nine characters from the first digit of the target:
          // "/artworks/130000000" gives "130000000". The target must contain a digit, since substr
          // throws when find_first_of finds none.
          const std::string id = r.target.substr(r.target.find_first_of("0123456789"), 9);
          if (r.target.starts_with("/artworks/")) return test::respond(200, page_of(id), {{"content-type", "text/html"}});
          return test::respond(200, meta_of(id), {{"content-type", "application/json"}});
        },
        tls, test::site_address, 443);
    images_ = std::make_unique<test::HttpServer>(
        [this](const test::RecordedRequest& r) { return test::respond(200, r.target.starts_with("/zip/") ? zip_ : still_); },
        tls, test::image_address, 443);
  }

  std::size_t zip_bytes() const { return zip_.size(); }

  // Starts a bot, waits for its login, sends the whole burst at once and waits until every message
  // is finished. The costs are differences between readings taken just before the burst and just
  // after it.
  Round round(int messages, bool animated) {
    test::FakeDiscord discord(test::on_discords_hosts(test::discord_address, pki_.cert_file, pki_.key_file));
    std::vector<std::string> env{"SSL_CERT_FILE=" + pki_.ca_file, "CORVANE_GLOBAL_RATE=1000000"};
    if (animated) env.push_back("CORVANE_UGOIRA=webp");
    test::ChildProcess bot({bot_path, "load-bench-token"}, std::move(env));
    // Op 2 is Identify, the bot's login on the gateway. Without it within 20 s no figure would
    // mean anything, so the whole run ends.
    if (!discord.wait_until([&] {
          for (const auto& frame : discord.received())
            if (frame.op() == 2) return true;
          return false;
        }, 20s)) {
      std::fprintf(stderr, "the bot did not log in: %s\n", bot.err().c_str());
      std::exit(1);
    }
    std::this_thread::sleep_for(500ms);
    Round result;
    // Comes after the login and the pause, so that a peak reached during start-up is not taken for
    // the round's.
    reset_peak(bot.pid());
    const double cpu = cpu_seconds(bot.pid());
    const auto start = Clock::now();
    for (int m = 0; m < messages; ++m) {
      std::string content = ".p";
      // Ids come from one counter and are not reused. The first message links 130000000 to
      // 130000002 and is itself 130000003, so every link is a work the bot has not seen.
      for (int l = 0; l < links_per_message; ++l) content += " https://www.pixiv.net/artworks/" + std::to_string(next_id_++);
      const std::string id = std::to_string(next_id_++);
      discord.dispatch("MESSAGE_CREATE", R"({"id":")" + id + R"(","channel_id":"7","content":")" + content +
                                             R"(","author":{"id":"5","username":"u"}})");
    }
    // A message is over at its second PATCH (its previews hidden again).
    const bool done = discord.wait_until(
        [&] { return patches(discord) >= 2u * messages; }, 300s);
    result.wall_seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // Read before the posts are examined and before the kill, after which /proc would no longer
    // show the process.
    result.cpu_seconds = cpu_seconds(bot.pid()) - cpu;
    result.peak_mb = status_mb(bot.pid(), "VmHWM");
    // The closing quote ties the match to the end of a quoted file name in the post's body. A post
    // with the wrong kind of file is thus not counted, and the round falls short of `expected`.
    const std::string extension = animated ? ".webp\"" : ".png\"";
    for (const auto& post : discord.requests()) {
      if (post.method != "POST" || !post.target.ends_with("/channels/7/messages")) continue;
      result.posts += post.body.find(extension) != std::string::npos;
    }
    result.expected = done ? std::size_t(messages) * links_per_message : 0;
    bot.kill();
    return result;
  }

 private:
  // Counts PATCHes to any target, so round() can wait for a total of two per message without
  // knowing which message each belongs to.
  static std::size_t patches(const test::FakeDiscord& discord) {
    std::size_t n = 0;
    for (const auto& r : discord.requests()) n += r.method == "PATCH";
    return n;
  }

  test::TestPki pki_;
  // Declared before the servers, so destroyed after them: the image server's handler reads both
  // strings through `this`.
  std::string still_, zip_;
  std::unique_ptr<test::HttpServer> site_, images_;
  // Must stay at nine digits, the length the site's handler cuts out of a target.
  long next_id_ = 130'000'000;
};

// Takes a copy to sort. With an even count it gives the upper of the two middle values, {1, 2, 3,
// 4} giving 3, and `v` must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace
}  // namespace corvane::bench

int main(int argc, char** argv) {
  using namespace corvane::bench;
  int repeats = 3;
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("repeats=")) repeats = std::atoi(arg.c_str() + 8);
    else if (arg.starts_with("bot=")) bot_path = arg.substr(4);
    else sizes.push_back(std::atoi(arg.c_str()));
  }
  if (sizes.empty()) sizes = {1, 4};
  // Entered before Bench is made, because its servers listen on port 443 at the addresses used
  // inside the namespace.
  if (const auto problem = corvane::test::enter_private_network(corvane::test::service_hosts()); !problem.empty()) {
    std::fprintf(stderr, "animation_load_bench needs a private network namespace (root): %s\n", problem.c_str());
    return 1;
  }
  Bench bench;
  std::printf("corvane: %s; %d links per message, each a %d×%d work of %d JPEG frames (a stored zip of %.1f MiB); "
              "%d rounds of each, in turn, medians; CPUs online %ld\n\n",
              bot_path.c_str(), links_per_message, side, side, frames, double(bench.zip_bytes()) / (1 << 20), repeats,
              sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("| messages | road | CPU/link ms | wall s | peak MB | posts |\n|---:|---|---:|---:|---:|---|\n");
  for (int size : sizes) {
    std::vector<double> cpu[2], wall[2], peak[2];
    bool all[2] = {true, true};
    for (int r = 0; r < repeats; ++r) {
      // The two roads alternate within each repeat, so that a slow drift of the machine weighs on
      // both alike.
      for (int animated = 0; animated < 2; ++animated) {
        const Round round = bench.round(size, animated);
        // Seconds become milliseconds per link: 2.4 s for 4 messages of 3 links is 2400 / 12 = 200
        // ms.
        cpu[animated].push_back(round.cpu_seconds * 1e3 / (size * links_per_message));
        wall[animated].push_back(round.wall_seconds);
        peak[animated].push_back(round.peak_mb);
        // One short or timed-out round turns the whole row to BAD. Equality is required, so
        // surplus posts fail as well.
        all[animated] = all[animated] && round.expected > 0 && round.posts == round.expected;
      }
    }
    for (int animated = 0; animated < 2; ++animated)
      std::printf("| %d | %s | %.1f | %.2f | %.1f | %s |\n", size, animated ? "animated WebP" : "still (unset)",
                  median(cpu[animated]), median(wall[animated]), median(peak[animated]), all[animated] ? "all" : "BAD");
    // Index 1 is the animated road and 0 the still, so this is how many times the CPU an animation
    // costs.
    std::printf("| %d | ratio | %.1f× | | | |\n", size, median(cpu[1]) / median(cpu[0]));
  }
  return 0;
}
