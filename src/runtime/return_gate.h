// The way back from a thread outside an io_context to it. A plain post from such a thread races
// the context's end: the post still touches the scheduler after the completion is queued (it
// wakes a worker after unlocking), while a worker may already run the completion, and the
// context may stop and be destroyed, before that post returns. The gate is taken on the
// context's own thread when the work is handed out, and closes while the context is destroyed,
// before its scheduler goes; every post back holds it open for its length.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

#include <memory>
#include <mutex>
#include <utility>

namespace corvane {

class ReturnGate {
 public:
  // The gate of `executor`'s context. Call it on a thread of that context (it reaches the
  // context's services), before the work leaves for another thread.
  static std::shared_ptr<ReturnGate> of(const boost::asio::any_io_executor& executor);

  // Posts `completion` to `executor` while its context lives. Once the context is gone, the
  // completion is neither run nor destroyed: what it holds (a coroutine's frame, a work guard)
  // belonged to that context, and its destructors would reach into freed memory. It is kept
  // aside, reachable, for the rest of the process.
  template <class Executor, class F>
  void post(const Executor& executor, F completion) {
    std::lock_guard lock(mutex_);
    if (open_) {
      boost::asio::post(executor, std::move(completion));
      return;
    }
    keep_aside(std::make_shared<F>(std::move(completion)));
  }

  // The context is being destroyed: no post goes in from now on.
  void close();

 private:
  static void keep_aside(std::shared_ptr<void> completion);

  std::mutex mutex_;
  bool open_ = true;
};

}  // namespace corvane
