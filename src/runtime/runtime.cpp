#include "runtime/runtime.h"

#include "logging/task_report.h"
#include "runtime/cpu_count.h"
#include "runtime/spread.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/system/system_error.hpp>

#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace corvane {
namespace {

// Gives 0 when the call fails, as it does where the kernel's mask is larger than cpu_set_t;
// choose_worker_count() takes that as unknown.
std::size_t affinity_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  return static_cast<std::size_t>(CPU_COUNT(&set));
}

// A handler whose exception escapes (a posted function, a co_spawn completion that rethrows) ends
// alone: the worker reports it on standard error and goes on with the other tasks.
void run_tasks(boost::asio::io_context& context) {
  for (;;) {
    try {
      // Returns normally once the context is stopped, which ends the loop; after an exception it
      // may be called again without a restart().
      context.run();
      return;
    } catch (...) {
      logging::report_task_failure({}, std::current_exception());
    }
  }
}

}  // namespace

std::size_t worker_thread_count() {
  return choose_worker_count(cgroup_cpu_limit(), affinity_cpus(), sysconf(_SC_NPROCESSORS_ONLN));
}

// ---------------------------------------------------------------------------------------------
// Blocking pool

struct BlockingPool::State {
  State(std::size_t max_threads, std::chrono::milliseconds idle_timeout)
      : max_threads(max_threads), idle_timeout(idle_timeout) {}
  const std::size_t max_threads;
  const std::chrono::milliseconds idle_timeout;
  std::mutex mutex;
  std::condition_variable work_ready;
  std::condition_variable thread_ended;
  std::deque<std::unique_ptr<AnyJob>> queue;
  std::size_t threads = 0;
  std::size_t idle = 0;
  bool stopping = false;
};

BlockingPool::BlockingPool(std::size_t max_threads, std::chrono::milliseconds idle_timeout)
    : state_(std::make_shared<State>(std::max<std::size_t>(max_threads, 1), idle_timeout)) {}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(state_->mutex);
  // work() looks at the queue before this flag, so jobs still queued run first.
  state_->stopping = true;
  state_->work_ready.notify_all();
  state_->thread_ended.wait(lock, [&] { return state_->threads == 0; });
}

std::size_t BlockingPool::thread_count() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads;
}

void BlockingPool::push(std::unique_ptr<AnyJob> job) {
  std::unique_lock lock(state_->mutex);
  state_->queue.push_back(std::move(job));
  // The new job is already counted: with 2 idle threads a second queued job still has one to take
  // it (2 <= 2), a third does not.
  if (state_->queue.size() <= state_->idle) {
    state_->work_ready.notify_one();
    return;
  }
  if (state_->threads >= state_->max_threads) return;  // waits for a busy thread
  try {
    // Detached: each thread keeps the state alive and reports its end through `thread_ended`.
    std::thread(&BlockingPool::work, state_).detach();
    // The new thread cannot get past its first lock until push() lets go of the mutex, so it is
    // counted before it can subtract itself.
    ++state_->threads;
  } catch (const std::system_error&) {
    if (state_->threads > 0) return;  // a running thread takes the job later
    state_->queue.pop_back();
    throw;
  }
}

void BlockingPool::work(std::shared_ptr<State> state) {
  std::unique_lock lock(state->mutex);
  for (;;) {
    if (!state->queue.empty()) {
      std::unique_ptr<AnyJob> job = std::move(state->queue.front());
      state->queue.pop_front();
      // The job runs and is destroyed without the mutex, so other threads go on and a job may
      // itself submit another.
      lock.unlock();
      job->run();
      job.reset();
      lock.lock();
      continue;
    }
    if (state->stopping) break;
    ++state->idle;
    const bool woken = state->work_ready.wait_for(
        lock, state->idle_timeout, [&] { return !state->queue.empty() || state->stopping; });
    --state->idle;
    // The mutex stays held from here to the subtraction below, so push() never counts on a thread
    // that is leaving.
    if (!woken) break;  // idle too long
  }
  --state->threads;
  state->thread_ended.notify_all();
}

BlockingPool& blocking_pool() {
  // Never destroyed: at exit a thread may still sit in getaddrinfo, and the process must not
  // wait for it.
  static BlockingPool* const pool = new BlockingPool();
  return *pool;
}

// ---------------------------------------------------------------------------------------------
// Runtime

namespace {

// A worker's io_context, for one thread: Asio then keeps what a handler posts to its own context
// in the thread's private queue, with no lock and no wake-up. Its services can be shut down
// before any context of the runtime is destroyed (below).
class WorkerContext : public boost::asio::io_context {
 public:
  WorkerContext() : io_context(1) {}
  using io_context::shutdown;
};

}  // namespace

struct Runtime::State {
  std::vector<std::unique_ptr<WorkerContext>> contexts;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  std::vector<std::thread> workers;

  explicit State(std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i) {
      contexts.push_back(std::make_unique<WorkerContext>());
      work.push_back(boost::asio::make_work_guard(*contexts.back()));
    }
  }

  // A handler still queued on one context may hold an I/O object of another (a coroutine's frame
  // owns a connection whose socket is registered with another worker's reactor): every context's
  // queued handlers are destroyed first, while all the reactors still stand, then the contexts.
  ~State() {
    for (auto& context : contexts) context->shutdown();
    while (!contexts.empty()) contexts.pop_back();
  }
};

Runtime::Runtime(std::size_t workers) {
  workers = std::max<std::size_t>(workers, 1);
  state_ = std::make_unique<State>(workers);
  try {
    for (auto& context : state_->contexts)
      state_->workers.emplace_back([ctx = context.get()] { run_tasks(*ctx); });
  } catch (const std::system_error& e) {
    shutdown();
    throw boost::system::system_error(boost::system::error_code(e.code()),
                                      "starting the runtime's worker threads");
  }
  // Nothing is spread before the constructor returns: the group can be made now.
  std::vector<boost::asio::io_context*> group;
  std::vector<clockid_t> clocks;
  bool clocked = true;
  for (std::size_t i = 0; i < workers; ++i) {
    group.push_back(state_->contexts[i].get());
    clockid_t clock{};
    clocked = clocked && ::pthread_getcpuclockid(state_->workers[i].native_handle(), &clock) == 0;
    clocks.push_back(clock);
  }
  // Without the threads' clocks every worker reads as idle: new work stays on the first.
  if (!clocked) clocks.clear();
  spread_over(group, clocks);
}

Runtime::~Runtime() { shutdown(); }

boost::asio::io_context& Runtime::context() { return *state_->contexts.front(); }
boost::asio::any_io_executor Runtime::executor() { return context().get_executor(); }
std::size_t Runtime::workers() const { return state_->contexts.size(); }
boost::asio::io_context& Runtime::context(std::size_t worker) { return *state_->contexts.at(worker); }

void Runtime::shutdown() {
  state_->work.clear();
  for (auto& context : state_->contexts) context->stop();
  for (auto& t : state_->workers)
    if (t.joinable()) t.join();
  state_->workers.clear();
}

}  // namespace corvane
