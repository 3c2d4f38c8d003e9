// Where a round's processes run: the bot pinned to some of the cores this process may use, the
// in-process fakes on the others (or on all of them when none remain).
#pragma once

#include <string>
#include <vector>

namespace corvane::bench {

struct CorePlacement {
  std::vector<int> bot;
  std::vector<int> fakes;

  // "bot on 0-1, fakes on 2-14"
  std::string describe() const;
  // The bot's cores as /proc writes a list of them: "0-1".
  std::string bot_list() const;
};

// The cores this process may use, in order.
std::vector<int> usable_cores();

// The bot on the first `bot_cores` usable cores, the fakes on the rest.
CorePlacement place(std::size_t bot_cores);

// Sets the affinity of every thread of this process; threads started later inherit it from the
// thread that starts them.
void pin_this_process(const std::vector<int>& cores);

// While alive, the calling thread alone runs on `cores`: a child it starts inherits them, and
// with them its worker count. Gives the thread its former cores back at the end.
class PinnedCallingThread {
 public:
  explicit PinnedCallingThread(const std::vector<int>& cores);
  ~PinnedCallingThread();
  PinnedCallingThread(const PinnedCallingThread&) = delete;
  PinnedCallingThread& operator=(const PinnedCallingThread&) = delete;

 private:
  std::vector<int> before_;
};

}  // namespace corvane::bench
