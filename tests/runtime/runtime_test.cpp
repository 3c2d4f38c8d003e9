/*
 * Checks how many worker threads are chosen from CPU quotas, and how blocking work and handlers
 * run on the threads that result. The quota tests go from plain numbers to the text of quota files
 * and then to a whole tree of files under a temporary root, which the code reads as if it were
 * "/". The pool tests use latches, promises and atomics to make thread counts visible without
 * relying on exact timing. The last tests join both parts: a coroutine leaves the runtime for the
 * pool and comes back, and a throwing handler leaves its worker running.
 */
#include "runtime/cpu_count.h"
#include "runtime/runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <thread>

namespace corvane {
namespace {

namespace fs = std::filesystem;

// The arguments are quota, affinity count and online count, and the first usable one wins. Zero or
// a negative count means unknown, so (nullopt, 0, -1) falls through to 1, and there is never a
// runtime without workers.
TEST(WorkerCount, QuotaThenAffinityThenOnlineThenOne) {
  EXPECT_EQ(choose_worker_count(3, 8, 16), 3u);
  EXPECT_EQ(choose_worker_count(std::nullopt, 8, 16), 8u);
  EXPECT_EQ(choose_worker_count(std::nullopt, 0, 16), 16u);
  EXPECT_EQ(choose_worker_count(std::nullopt, 0, -1), 1u);
  EXPECT_EQ(choose_worker_count(0, 0, 0), 1u);
  EXPECT_GE(worker_thread_count(), 1u);
}

// A limit is quota divided by period, rounded up: 150000 / 100000 is 1.5 and gives 2, while 50000
// / 100000 gives 1 and not 0. "max", -1, a zero on either side and malformed text all mean no
// limit.
TEST(WorkerCount, QuotaFiles) {
  EXPECT_EQ(cpu_max_limit("150000 100000\n"), 2u);
  EXPECT_EQ(cpu_max_limit("100000 100000"), 1u);
  EXPECT_EQ(cpu_max_limit("50000 100000"), 1u);
  EXPECT_EQ(cpu_max_limit("max 100000"), std::nullopt);
  EXPECT_EQ(cpu_max_limit("0 100000"), std::nullopt);
  EXPECT_EQ(cpu_max_limit("12x 100000"), std::nullopt);
  EXPECT_EQ(cpu_max_limit(""), std::nullopt);
  EXPECT_EQ(cfs_limit("250000\n", "100000\n"), 3u);
  EXPECT_EQ(cfs_limit("-1", "100000"), std::nullopt);
  EXPECT_EQ(cfs_limit("100000", "0"), std::nullopt);
}

// A throwaway tree standing for "/": proc/self files and cgroup mounts.
class CgroupTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes that run at the same time out of each
    // other's trees.
    root_ = fs::temp_directory_path() /
            ("corvane-cgroup-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }
  // The path must be relative, since joining an absolute one would drop root_. A second put to the
  // same path replaces the text, and the stream closes within the statement, so the next read sees
  // it.
  void put(const std::string& path, const std::string& text) {
    fs::create_directories((root_ / path).parent_path());
    std::ofstream(root_ / path) << text;
  }
  fs::path root_;
};

// The quota of an outer cgroup binds the inner ones too. First only "outer" has one, 2.5 CPUs,
// which gives 3; then "inner" gets 1.2, which is stricter and gives 2.
TEST_F(CgroupTree, V2StrictestQuotaOnTheWayUp) {
  put("proc/self/cgroup", "0::/outer/inner\n");
  put("proc/self/mountinfo",
      "30 23 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n");
  put("sys/fs/cgroup/cpu.max", "max 100000\n");
  put("sys/fs/cgroup/outer/cpu.max", "250000 100000\n");
  put("sys/fs/cgroup/outer/inner/cpu.max", "max 100000\n");
  EXPECT_EQ(cgroup_cpu_limit(root_), 3u);
  put("sys/fs/cgroup/outer/inner/cpu.max", "120000 100000\n");
  EXPECT_EQ(cgroup_cpu_limit(root_), 2u);
}

TEST_F(CgroupTree, V1CpuControllerBelowItsMountRoot) {
  // A hybrid host like a container: cgroup2 without quota, the v1 cpu controller mounted from
  // the container's own cgroup; the cpuacct mount before it must not be taken for it.
  put("proc/self/cgroup", "2:cpuacct:/docker/abc\n1:cpu:/docker/abc\n0::/\n");
  // The mount root equals the process's cgroup path, so the quota files lie directly at the mount
  // point. mountinfo writes a space as \040, hence the folder "cpu acct" below.
  put("proc/self/mountinfo",
      "32 23 0:29 / /sys/fs/cgroup rw - tmpfs tmpfs rw\n"
      "34 32 0:31 /docker/abc /sys/fs/cgroup/cpu\\040acct rw - cgroup cgroup rw,cpuacct\n"
      "33 32 0:30 /docker/abc /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"
      "42 32 0:39 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n");
  put("sys/fs/cgroup/cpu acct/cpu.cfs_quota_us", "100000\n");
  put("sys/fs/cgroup/cpu acct/cpu.cfs_period_us", "100000\n");
  put("sys/fs/cgroup/cpu/cpu.cfs_quota_us", "350000\n");
  put("sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n");
  // 350000 / 100000 is 3.5 and gives 4; reading the cpuacct mount would give 1.
  EXPECT_EQ(cgroup_cpu_limit(root_), 4u);

  // Lifting the quota must yield no limit, not a fall back to the cpuacct files, which still say
  // 1.
  put("sys/fs/cgroup/cpu/cpu.cfs_quota_us", "-1\n");
  EXPECT_EQ(cgroup_cpu_limit(root_), std::nullopt);
}

TEST_F(CgroupTree, MissingFilesMeanNoQuota) {
  EXPECT_EQ(cgroup_cpu_limit(root_), std::nullopt);
  put("proc/self/cgroup", "0::/gone\n");
  put("proc/self/mountinfo", "30 23 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n");
  EXPECT_EQ(cgroup_cpu_limit(root_), std::nullopt);
  // The walk goes on to the parent although "/gone" has no folder, and finds 200000 / 100000
  // there.
  put("sys/fs/cgroup/cpu.max", "200000 100000\n");  // the cgroup's own folder is not visible
  EXPECT_EQ(cgroup_cpu_limit(root_), 2u);
}

// Waits (bounded) for a condition that another thread makes true.
template <class F>
bool eventually(F condition) {
  // Sleeps for ten seconds or more in total before giving up; the check after the loop covers a
  // change during the last sleep.
  for (int i = 0; i < 10'000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return condition();
}

TEST(BlockingPool, StartsAThreadPerWaitingJobUpToItsBound) {
  BlockingPool pool(3);
  std::latch all_running(3);  // passes only when three jobs run at once
  std::atomic<int> done{0};
  for (int i = 0; i < 3; ++i)
    pool.submit([&] {
      // Each job blocks here until the other two have arrived, so a pool that queued one behind
      // another would never let done reach 3.
      all_running.arrive_and_wait();
      ++done;
    });
  ASSERT_TRUE(eventually([&] { return done == 3; }));
  EXPECT_EQ(pool.thread_count(), 3u);

  // Beyond the bound jobs wait their turn: never more than three at once, all of them run.
  std::atomic<int> running{0}, most{0};
  std::latch finished(12);
  for (int i = 0; i < 12; ++i)
    pool.submit([&] {
      const int now = ++running;
      // Raises most to now unless it is already as high. A failed exchange reloads seen: with now
      // 3 and seen 1, another job storing 2 makes it fail, and the loop tries again from 2.
      for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      std::this_thread::yield();
      --running;
      finished.count_down();
    });
  finished.wait();
  EXPECT_LE(most.load(), 3);
  EXPECT_LE(pool.thread_count(), 3u);
}

// After the short idle time the count must fall to zero, so the second job can run only if submit
// starts a fresh thread.
TEST(BlockingPool, IdleThreadsRetireAndNewOnesStart) {
  BlockingPool pool(4, std::chrono::milliseconds(20));
  std::promise<void> ran;
  pool.submit([&] { ran.set_value(); });
  ran.get_future().wait();
  EXPECT_TRUE(eventually([&] { return pool.thread_count() == 0; }));

  std::promise<int> again;
  pool.submit([&] { again.set_value(7); });
  EXPECT_EQ(again.get_future().get(), 7);
}

// One thread cannot keep up with twenty quick submits for certain, so jobs may still be queued
// when the block ends. The counter is declared outside it because the destructor still runs jobs
// that use it.
TEST(BlockingPool, DestructionRunsQueuedJobs) {
  std::atomic<int> ran{0};
  {
    BlockingPool pool(1);
    for (int i = 0; i < 20; ++i) pool.submit([&] { ++ran; });
  }
  EXPECT_EQ(ran.load(), 20);
}

TEST(Offload, RunsOnThePoolAndResumesOnTheCaller) {
  Runtime runtime(2);
  auto task = [&]() -> awaitable<void> {
    const auto caller = std::this_thread::get_id();
    const auto pool_thread = co_await offload([] { return std::this_thread::get_id(); });
    EXPECT_NE(pool_thread, caller);
    // Either of the runtime's two threads may resume the coroutine, so the executor is asked
    // instead of comparing thread ids.
    EXPECT_TRUE(runtime.context().get_executor().running_in_this_thread());

    auto moved = co_await offload([] { return std::make_unique<int>(41); });  // move-only
    EXPECT_EQ(*moved, 41);

    int side = 0;
    co_await offload([&] { side = 5; });
    EXPECT_EQ(side, 5);

    // The exception crosses from the pool thread to the awaiting coroutine, and the check after it
    // shows that the failure path also resumes on the runtime.
    EXPECT_THROW(co_await offload([]() -> int { throw std::runtime_error("no host"); }),
                 std::runtime_error);
    EXPECT_TRUE(runtime.context().get_executor().running_in_this_thread());
  };
  std::promise<void> finished;
  boost::asio::co_spawn(runtime.executor(), task(), [&](std::exception_ptr e) {
    if (e)
      finished.set_exception(e);
    else
      finished.set_value();
  });
  // Blocks until the coroutine has ended, which also keeps the task closure alive while its
  // captures are in use, and rethrows whatever escaped from it.
  finished.get_future().get();
}

// With a single worker, the second handler can run only if that worker survived the exception of
// the first.
TEST(Runtime, AHandlerThatThrowsEndsAlone) {
  Runtime runtime(1);
  testing::internal::CaptureStderr();
  boost::asio::post(runtime.executor(), [] { throw std::runtime_error("task failure"); });
  std::promise<int> later;
  boost::asio::post(runtime.executor(), [&] { later.set_value(1); });
  EXPECT_EQ(later.get_future().get(), 1);
  runtime.shutdown();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "A task ended abnormally: task failure\n");
}

}  // namespace
}  // namespace corvane
