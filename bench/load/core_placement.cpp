/*
 * Splits the cores this process may use between bot and fakes, and applies such a split through
 * Linux thread affinity. The usable set is read on the first call of usable_cores and kept, so
 * that call must come before any pinning, or later splits would divide an already narrowed set.
 */
#include "core_placement.h"

#include <sched.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace corvane::bench {
namespace {

std::vector<int> cores_of(pid_t tid) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cores;
  if (::sched_getaffinity(tid, sizeof set, &set) != 0) return cores;
  for (int core = 0; core < CPU_SETSIZE; ++core)
    if (CPU_ISSET(core, &set)) cores.push_back(core);
  return cores;
}

void pin(pid_t tid, const std::vector<int>& cores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int core : cores) CPU_SET(core, &set);
  // A thread that has just ended has no affinity to set: only a live one must take it.
  if (::sched_setaffinity(tid, sizeof set, &set) != 0 && tid == 0) {
    std::perror("load_bench: sched_setaffinity");
    std::exit(1);
  }
}

// "0-1,4"
std::string ranges(const std::vector<int>& cores) {
  std::string out;
  for (std::size_t i = 0; i < cores.size();) {
    // Extends j to the end of a run of consecutive cores, which needs ascending input: 0, 1, 4
    // gives "0-1", then "4".
    std::size_t j = i;
    while (j + 1 < cores.size() && cores[j + 1] == cores[j] + 1) ++j;
    if (!out.empty()) out += ',';
    out += std::to_string(cores[i]);
    if (j > i) out += '-' + std::to_string(cores[j]);
    i = j + 1;
  }
  return out;
}

}  // namespace

std::string CorePlacement::describe() const {
  return "bot on " + ranges(bot) + ", fakes on " + ranges(fakes) + (fakes == bot ? " (shared)" : "");
}

std::string CorePlacement::bot_list() const { return ranges(bot); }

std::vector<int> usable_cores() {
  // Read once: later pinning narrows this process's own set.
  static const std::vector<int> cores = cores_of(0);
  return cores;
}

CorePlacement place(std::size_t bot_cores) {
  const std::vector<int> all = usable_cores();
  // With no core left over, both sides share the full list; otherwise 2 of cores 0 to 3 gives 0-1
  // and 2-3.
  if (bot_cores >= all.size()) return {all, all};
  return {std::vector<int>(all.begin(), all.begin() + static_cast<long>(bot_cores)),
          std::vector<int>(all.begin() + static_cast<long>(bot_cores), all.end())};
}

void pin_this_process(const std::vector<int>& cores) {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    pin(static_cast<pid_t>(std::stol(task.path().filename().string())), cores);
  // The loop ignores failures on threads that may have ended; this call on the caller itself makes
  // a rejected core list fatal.
  pin(0, cores);
}

// The old cores are read before the body pins. Destroy the object on the same thread, since 0
// means whichever thread is calling.
PinnedCallingThread::PinnedCallingThread(const std::vector<int>& cores) : before_(cores_of(0)) { pin(0, cores); }
PinnedCallingThread::~PinnedCallingThread() { pin(0, before_); }

}  // namespace corvane::bench
