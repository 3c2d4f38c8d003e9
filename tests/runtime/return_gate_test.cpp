// The way back to a context from another thread: posts arrive while the context lives, and once
// it is destroyed a late completion is left alone, neither run nor destroyed (under the address
// sanitizer, a post into the freed context would be reported).
#include "runtime/return_gate.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace corvane {
namespace {

struct Counts {
  std::atomic<int> ran{0};
  std::atomic<int> destroyed{0};
};

// Counts its runs, and the destruction of the completion that holds it.
struct Completion {
  std::shared_ptr<Counts> counts;
  struct Mark {
    explicit Mark(Counts* c) : counts(c) {}
    Mark(const Mark&) = delete;
    ~Mark() { ++counts->destroyed; }
    Counts* counts;
  };
  std::shared_ptr<Mark> mark = std::make_shared<Mark>(counts.get());
  void operator()() const { ++counts->ran; }
};

TEST(ReturnGate, PostsFromAnotherThreadWhileTheContextLivesAndLeavesALateCompletionAlone) {
  auto counts = std::make_shared<Counts>();
  std::shared_ptr<ReturnGate> gate;
  boost::asio::any_io_executor executor;
  {
    boost::asio::io_context context;
    executor = context.get_executor();
    gate = ReturnGate::of(executor);
    EXPECT_EQ(ReturnGate::of(executor), gate);  // one gate per context
    std::thread other([&] { gate->post(executor, Completion{counts}); });
    other.join();
    context.run();
    EXPECT_EQ(counts->ran, 1);
  }
  EXPECT_EQ(counts->destroyed, 1);

  // The context is gone: the completion goes nowhere, and what it holds stays as it was.
  std::thread late([&] { gate->post(executor, Completion{counts}); });
  late.join();
  EXPECT_EQ(counts->ran, 1);
  EXPECT_EQ(counts->destroyed, 1);
}

// A completion posted and still queued when the context is destroyed goes with the context, as any
// handler it holds does.
TEST(ReturnGate, ACompletionQueuedWhenTheContextEndsIsDestroyedWithIt) {
  auto counts = std::make_shared<Counts>();
  {
    boost::asio::io_context context;
    auto gate = ReturnGate::of(context.get_executor());
    gate->post(context.get_executor(), Completion{counts});
  }
  EXPECT_EQ(counts->ran, 0);
  EXPECT_EQ(counts->destroyed, 1);
}

}  // namespace
}  // namespace corvane
