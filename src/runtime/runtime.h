// The process's async runtime: one io_context for each worker thread, and a separate pool for
// blocking work.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "runtime/return_gate.h"

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace boost::asio {
class io_context;
}

namespace corvane {

template <class T>
using awaitable = boost::asio::awaitable<T>;

// Worker threads for the async runtime: a cgroup CPU quota rounded up where one is set, else the
// process's affinity mask, else the online CPUs; at least 1.
std::size_t worker_thread_count();

// Upper bound of the blocking pool (host-name resolution, HTML and large JSON parses).
inline constexpr std::size_t max_blocking_threads = 512;

// Threads for blocking work. A thread is started when a job arrives and no thread is idle, up to
// `max_threads`; beyond that jobs wait in order. A thread idle for `idle_timeout` ends.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads = max_blocking_threads,
                        std::chrono::milliseconds idle_timeout = std::chrono::seconds(10));
  // Runs the jobs still queued, then waits for every thread to end.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job` (a move-only callable, run once). Throws std::system_error when the pool has no
  // thread and cannot start one, so a job is never left without a thread to run it.
  template <class F>
  void submit(F job) {
    push(std::make_unique<Job<F>>(std::move(job)));
  }

  // Threads alive now, busy or idle.
  std::size_t thread_count() const;

 private:
  struct AnyJob {
    virtual ~AnyJob() = default;
    virtual void run() = 0;
  };
  template <class F>
  struct Job final : AnyJob {
    explicit Job(F f) : f(std::move(f)) {}
    void run() override { f(); }
    F f;
  };
  struct State;
  void push(std::unique_ptr<AnyJob> job);
  static void work(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
};

// The process-wide blocking pool, made on first use and kept until the process ends.
BlockingPool& blocking_pool();

// Runs `f` on the blocking pool and resumes the calling coroutine on its own executor with the
// result (or `f`'s exception), so a slow parse or getaddrinfo never holds an async worker thread.
template <class F>
awaitable<std::invoke_result_t<F&>> offload(F f) {
  using R = std::invoke_result_t<F&>;
  // The result travels as an optional so that R need not be default-constructible.
  using Value = std::conditional_t<std::is_void_v<R>, bool, std::optional<R>>;
  auto initiate = [](auto handler, F fn) {
    auto work = boost::asio::make_work_guard(handler);
    auto gate = ReturnGate::of(work.get_executor());
    blocking_pool().submit([handler = std::move(handler), fn = std::move(fn), work = std::move(work),
                            gate = std::move(gate)]() mutable {
      std::exception_ptr error;
      Value value{};
      try {
        if constexpr (std::is_void_v<R>)
          fn();
        else
          value.emplace(fn());
      } catch (...) {
        error = std::current_exception();
      }
      // The guard travels with the completion: once it is posted, this thread must not touch the
      // caller's execution context, which may be gone as soon as the completion has run.
      const auto executor = work.get_executor();
      gate->post(executor, [handler = std::move(handler), work = std::move(work), error,
                            value = std::move(value)]() mutable {
        work.reset();
        std::move(handler)(error, std::move(value));
      });
    });
  };
  auto value = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                    void(std::exception_ptr, Value)>(
      std::move(initiate), boost::asio::use_awaitable, std::move(f));
  if constexpr (!std::is_void_v<R>) co_return std::move(*value);
}

// The worker threads, each running an io_context of its own. Everything made on `executor()`
// runs on the first; connections and message handlings are spread over all of them
// (`spread_strand`), so that a connection's completions, its strand and the coroutine on it run
// on the thread whose reactor saw them. On one io_context shared by every worker, each
// completion woke another idle worker to run it (a futex wake and a context switch): on many
// cores that hand-off cost several times the work itself.
class Runtime {
 public:
  // Throws boost::system::system_error when the OS refuses the threads or the event poller.
  explicit Runtime(std::size_t workers = worker_thread_count());
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The first worker's context: where the process's own tasks run.
  boost::asio::io_context& context();
  boost::asio::any_io_executor executor();
  // Every worker's context, the first one first.
  std::size_t workers() const;
  boost::asio::io_context& context(std::size_t worker);

  // Stops the scheduler and joins every worker thread.
  void shutdown();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace corvane
