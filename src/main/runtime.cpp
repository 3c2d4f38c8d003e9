/*
 * Sizes and owns the threads that run asynchronous work, and holds one process-wide pool for
 * blocking work. Sources for the thread count are tried in turn, and 0 from a helper means it has
 * no answer. A work guard keeps the threads of Runtime waiting on their shared io_context while it
 * is idle; shutdown releases the guard, stops the context and then joins the threads.
 */
#include "main/runtime.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <sched.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace corvane {
namespace {

// cgroup v2 "cpu.max" ("max 100000" or "quota period") or v1 cfs quota/period; 0 when unset.
std::size_t cgroup_cpu_limit() {
  auto ceil_div = [](long long quota, long long period) -> std::size_t {
    // Cgroup v1 writes -1 for no quota, which ends here as 0.
    if (quota <= 0 || period <= 0) return 0;
    // Rounds up so that a fraction of a CPU still gets a thread: 150000 over 100000 gives 2, and
    // 50000 over 100000 gives 1.
    return static_cast<std::size_t>((quota + period - 1) / period);
  };
  if (std::ifstream v2{"/sys/fs/cgroup/cpu.max"}) {
    std::string quota;
    long long period = 0;
    if (v2 >> quota >> period && quota != "max") {
      try {
        return ceil_div(std::stoll(quota), period);
      } catch (...) {
        return 0;
      }
    }
    return 0;
  }
  std::ifstream quota_file{"/sys/fs/cgroup/cpu/cpu.cfs_quota_us"};
  std::ifstream period_file{"/sys/fs/cgroup/cpu/cpu.cfs_period_us"};
  long long quota = 0, period = 0;
  if (quota_file >> quota && period_file >> period) return ceil_div(quota, period);
  return 0;
}

std::size_t affinity_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return static_cast<std::size_t>(CPU_COUNT(&set));
}

}  // namespace

std::size_t worker_thread_count() {
  if (std::size_t n = cgroup_cpu_limit()) return n;
  if (std::size_t n = affinity_cpus()) return n;
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<std::size_t>(online) : 1;
}

boost::asio::thread_pool& blocking_pool() {
  // TODO(runtime): grow on demand up to the bound and retire idle threads.
  static boost::asio::thread_pool pool{max_blocking_threads};
  return pool;
}

struct Runtime::State {
  boost::asio::io_context context;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
      boost::asio::make_work_guard(context);
  std::vector<std::thread> workers;

  explicit State(std::size_t threads) : context(static_cast<int>(threads)) {}
};

Runtime::Runtime(std::size_t workers) : state_(std::make_unique<State>(workers < 1 ? 1 : workers)) {
  try {
    for (std::size_t i = 0; i < std::max<std::size_t>(workers, 1); ++i)
      state_->workers.emplace_back([ctx = &state_->context] { ctx->run(); });
  } catch (const std::system_error& e) {
    // The destructor does not run when the constructor throws, and destroying a std::thread that
    // is still joinable ends the process, so the threads already started are joined here.
    shutdown();
    throw boost::system::system_error(e.code(), "starting the runtime's worker threads");
  }
}

Runtime::~Runtime() { shutdown(); }

boost::asio::io_context& Runtime::context() { return state_->context; }
boost::asio::any_io_executor Runtime::executor() { return state_->context.get_executor(); }

// Can run again from the destructor after a call by hand: by then the guard is released and no
// thread is left to join.
void Runtime::shutdown() {
  state_->work.reset();
  state_->context.stop();
  for (auto& t : state_->workers)
    if (t.joinable()) t.join();
  state_->workers.clear();
}

}  // namespace corvane
