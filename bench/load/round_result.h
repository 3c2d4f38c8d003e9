// One load round's request messages and what the round measured.
#pragma once

#include "workloads.h"

#include <cstddef>
#include <string>
#include <vector>

namespace corvane::bench {

struct Message {
  long id;
  long channel;
  std::vector<long> artworks;
};

struct RoundResult {
  int messages = 0;
  bool warm = false;  // after one message handled, not counted: the bot's connections are open
  double wall_seconds = 0;
  double bot_cpu_seconds = 0;
  double fakes_cpu_seconds = 0;
  double peak_mb = 0;
  double idle_mb = 0;
  // From each message's dispatch to its last request (the second PATCH), in seconds.
  std::vector<double> latencies;
  std::size_t site_handshakes = 0, image_handshakes = 0;
  std::size_t site_requests = 0, image_requests = 0;
  // What the bot received from the artwork site and the image host (response bytes) and sent to
  // Discord (request heads and bodies), over the round.
  std::size_t bytes_received = 0, bytes_sent = 0;
  // The bot's context switches over the round, voluntary and not, summed over its threads.
  long long context_switches = 0;
  std::string bot_cores;      // the cores the bot may use, as its /proc status says ("0-1")
  std::size_t idle_threads = 0;  // the bot's threads before the messages: its workers and a few
  std::size_t end_threads = 0;   // and at the round's end, with its blocking pool's
  std::size_t posts = 0, expected = 0, duplicates = 0, wrong = 0;
  std::size_t scrapes = 0, failed_scrapes = 0;
  std::size_t most_in_a_second = 0;  // REST requests the fake received in any one second
  bool complete = true;
  std::vector<double> deferred_seconds;  // commands: from the dispatch to the deferred answer

  double links() const { return static_cast<double>(messages * links_per_message); }
  double cpu_ms_per_link() const { return bot_cpu_seconds * 1e3 / links(); }
  // Every post arrived once, each as expected, and every handling ended.
  bool all_posted() const { return complete && posts == expected && !wrong && !duplicates; }
};

}  // namespace corvane::bench
