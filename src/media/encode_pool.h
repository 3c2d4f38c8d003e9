// Threads of their own for decoding and encoding animations, so that no I/O thread ever does.
#pragma once

#include "runtime/return_gate.h"
#include "runtime/runtime.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

namespace corvane::media {

// Runs at most `threads` jobs at once; the others wait in order, first come first served. A job
// that is still waiting when its caller is cancelled leaves the queue and ends the caller's wait
// with operation_aborted at once; a job under way is asked to stop through its stop_token, and its
// caller resumes with operation_aborted once it has returned.
class EncodePool {
 public:
  explicit EncodePool(std::size_t threads) : threads_(threads), pool_(threads) {}

  // Runs `job(std::stop_token)` on the pool; its result (or exception) resumes the caller on its own
  // executor. `job` owns what it works on: a cancelled caller does not wait for it.
  template <class F>
  awaitable<std::invoke_result_t<F&, std::stop_token>> run(F job);

  std::size_t threads() const noexcept { return threads_; }

 private:
  std::size_t threads_;
  // A blocking pool bounded to `threads_` is one that queues in order beyond them.
  BlockingPool pool_;
};

// The process's encode pool: as many threads as the runtime has workers.
EncodePool& encode_pool();

template <class F>
awaitable<std::invoke_result_t<F&, std::stop_token>> EncodePool::run(F job) {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F&, std::stop_token>;
  using Value = std::optional<R>;
  auto initiate = [this](auto handler, F fn) {
    using Handler = decltype(handler);
    using Work = decltype(asio::make_work_guard(handler));
    // What the waiting caller and the pool thread share. The first of the two to take `handler`
    // completes the caller, exactly once.
    struct Task {
      std::mutex mutex;
      std::optional<F> job;
      std::optional<Handler> handler;
      std::optional<Work> work;
      std::shared_ptr<ReturnGate> gate;
      std::stop_source stop;
      bool started = false;

      void complete(boost::system::error_code error, std::exception_ptr failure, Value value) {
        std::optional<Handler> taken;
        std::optional<Work> guard;
        {
          std::lock_guard lock(mutex);
          if (!handler) return;
          taken.emplace(std::move(*handler));
          guard.emplace(std::move(*work));
          handler.reset();
          work.reset();
        }
        const auto executor = guard->get_executor();
        gate->post(executor, [handler = std::move(*taken), guard = std::move(*guard), error, failure,
                              value = std::move(value)]() mutable {
          guard.reset();
          std::move(handler)(error, failure, std::move(value));
        });
      }
    };
    auto task = std::make_shared<Task>();
    task->work.emplace(asio::make_work_guard(handler));
    task->gate = ReturnGate::of(task->work->get_executor());
    task->job.emplace(std::move(fn));
    auto slot = asio::get_associated_cancellation_slot(handler);
    task->handler.emplace(std::move(handler));
    if (slot.is_connected())
      slot.assign([weak = std::weak_ptr<Task>(task)](asio::cancellation_type) {
        const auto cut = weak.lock();
        if (!cut) return;
        bool waiting;
        {
          std::lock_guard lock(cut->mutex);
          waiting = !cut->started;
          if (waiting) cut->job.reset();  // what it would have worked on goes now
        }
        cut->stop.request_stop();
        if (waiting) cut->complete(asio::error::operation_aborted, nullptr, std::nullopt);
      });

    pool_.submit([task] {
      std::optional<F> fn;
      {
        std::lock_guard lock(task->mutex);
        if (!task->job) return;  // cut while it waited
        task->started = true;
        fn.emplace(std::move(*task->job));
        task->job.reset();
      }
      std::exception_ptr failure;
      Value value;
      try {
        value.emplace((*fn)(task->stop.get_token()));
      } catch (...) {
        failure = std::current_exception();
      }
      fn.reset();
      if (task->stop.stop_requested())
        task->complete(asio::error::operation_aborted, nullptr, std::nullopt);
      else
        task->complete({}, failure, std::move(value));
    });
  };
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [error, failure, value] =
      co_await asio::async_initiate<decltype(token), void(boost::system::error_code, std::exception_ptr, Value)>(
          std::move(initiate), token, std::move(job));
  if (error) throw boost::system::system_error(error);
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*value);
}

}  // namespace corvane::media
