// The process's async runtime: a multi-threaded io_context and a separate pool for blocking work.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>
#include <memory>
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

// The pool for blocking work. Created on first use and shared by the whole process.
boost::asio::thread_pool& blocking_pool();

// Runs `f` on the blocking pool and resumes the calling coroutine on its own executor with the
// result, so a slow parse or getaddrinfo never holds an async worker thread.
template <class F>
awaitable<std::invoke_result_t<F&>> offload(F f) {
  using R = std::invoke_result_t<F&>;
  co_return co_await boost::asio::co_spawn(
      blocking_pool(), [fn = std::move(f)]() mutable -> awaitable<R> { co_return fn(); },
      boost::asio::use_awaitable);
}

// Multi-threaded scheduler: owns the io_context and its worker threads.
class Runtime {
 public:
  // Throws boost::system::system_error when the OS refuses the threads or the event poller.
  explicit Runtime(std::size_t workers = worker_thread_count());
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::io_context& context();
  boost::asio::any_io_executor executor();

  // Stops the scheduler and joins every worker thread.
  void shutdown();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace corvane
