// One bot, from login to kill: a round of request messages at once against the fakes, measured.
#pragma once

#include "core_placement.h"
#include "post_checks.h"
#include "round_result.h"
#include "support/http_server.h"
#include "support/test_pki.h"
#include "workloads.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::bench {

// How often a monitored round's scraper reads the bot's /metrics.
constexpr auto scrape_every = 100ms;

// The program a round starts, given the token as its last argument.
struct BotProgram {
  std::string name;
  std::vector<std::string> argv;
  std::vector<std::string> env;  // "K=V", beside what the round sets
  bool corvane = true;           // takes the CORVANE_* settings; otherwise the reference bot
  PostForm form = PostForm::either_version;
  // A line on standard output that says the bot has logged in; empty: its identify says so.
  std::string ready_line;
};

// Corvane at `path`, trusting `bundle` (the system's CAs and the test CA).
BotProgram corvane_program(const std::string& path, const std::string& bundle);

// The fakes of one workload (the artwork site and the image host, kept across rounds; a fresh
// fake Discord each round), and the rounds run against them.
class Bench {
 public:
  Bench(const test::TestPki& pki, BotProgram corvane, Workload workload, std::chrono::milliseconds handshake_delay);
  ~Bench();

  // How a round runs the bot: with its HTTP endpoints and a scraper reading /metrics; at the
  // default global rate rather than with the pacing lifted.
  struct RoundOptions {
    bool monitored = false;
    bool paced = false;
    bool warm = false;      // one message first, waited for and not counted
    bool commands = false;  // /pixiv commands instead of ".p" messages
    unsigned pages = 1;     // CORVANE_PAGES; above 1, every post of a link is one message of its pages
    const BotProgram* program = nullptr;   // another bot than Corvane
    std::optional<CorePlacement> placement;  // the bot pinned, the fakes off its cores
  };

  // `count` messages at once, on a freshly started bot. (Two overloads: g++ 12 refuses a default
  // argument `= {}` of a nested type with member initialisers.)
  RoundResult round(int count);
  RoundResult round(int count, RoundOptions options);

  const Workload& workload() const { return workload_; }

 private:
  const test::TestPki& pki_;
  BotProgram corvane_;
  Workload workload_;
  std::unique_ptr<test::HttpServer> site_, images_;
  std::atomic<std::size_t> site_bytes_{0}, image_bytes_sent_{0};
  long next_id_ = 1'000'000;
};

}  // namespace corvane::bench
