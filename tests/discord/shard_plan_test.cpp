// The shard plan: each process's range, the identify buckets, and the session start limit's
// verdict, by tables.
#include "discord/shard_plan.h"

#include <gtest/gtest.h>

namespace corvane::discord {
namespace {

using namespace std::chrono_literals;

// Process K of P runs the shards from floor(K·N/P) up to, but not including, floor((K+1)·N/P). For
// 5 shards and process 1 of 3 that is floor(5/3) = 1 to floor(10/3) = 3, so the range starts at 1
// and holds 2 of 5. In the last row K·N is 9,999,800,000, which needs a 64-bit product.
TEST(ShardPlan, EachProcessRunsItsPartOfTheShards) {
  struct Case {
    Sharding sharding;
    unsigned recommended;
    ShardRange range;
  } cases[] = {
      {{std::nullopt, 1, 0}, 1, {0, 1, 1}},    // auto: what Discord recommends, all here
      {{std::nullopt, 1, 0}, 12, {0, 12, 12}},
      {{4, 1, 0}, 12, {0, 4, 4}},             // a number wins over the recommendation
      {{4, 2, 0}, 1, {0, 2, 4}},
      {{4, 2, 1}, 1, {2, 2, 4}},
      {{5, 3, 0}, 1, {0, 1, 5}},              // floor(K·N/P): 0, 1, 3, 5
      {{5, 3, 1}, 1, {1, 2, 5}},
      {{5, 3, 2}, 1, {3, 2, 5}},
      {{3, 3, 2}, 1, {2, 1, 3}},
      {{100'000, 99'999, 99'998}, 1, {99'998, 2, 100'000}},  // K·N beyond 32 bits
  };
  for (const auto& c : cases) {
    auto range = plan_shards(c.sharding, c.recommended);
    ASSERT_TRUE(range) << c.sharding.process_index << " of " << c.sharding.processes;
    EXPECT_EQ(*range, c.range) << c.sharding.process_index << " of " << c.sharding.processes;
  }
}

// Each range must start where the one before it ended, which rules out gaps and overlaps, and the
// last must end at the total. Sizes differ by at most one: 7 shards over 3 processes split into 2,
// 2 and 3. The process count stops at the total, because beyond it some process would have no
// shard.
TEST(ShardPlan, TheRangesOfAllProcessesCoverEveryShardOnce) {
  for (unsigned total : {1u, 2u, 7u, 16u, 100u}) {
    for (unsigned processes = 1; processes <= total; ++processes) {
      unsigned next = 0;
      for (unsigned index = 0; index < processes; ++index) {
        auto range = plan_shards({total, processes, index}, 1);
        ASSERT_TRUE(range);
        EXPECT_EQ(range->first, next) << total << "/" << processes << "/" << index;
        EXPECT_GE(range->size, total / processes);
        EXPECT_LE(range->size, total / processes + 1);
        next = range->first + range->size;
      }
      EXPECT_EQ(next, total) << total << "/" << processes;
    }
  }
}

// The refused plans are fewer shards than processes, an index equal to the process count (indexes
// start at 0), and a total of zero. Each gives exactly one cause.
TEST(ShardPlan, AProcessWithoutShardsIsRefused) {
  for (Sharding bad : {Sharding{2, 3, 0}, Sharding{4, 2, 2}, Sharding{0, 1, 0}}) {
    auto range = plan_shards(bad, 1);
    ASSERT_FALSE(range);
    EXPECT_EQ(range.error().causes.size(), 1u);
  }
  EXPECT_FALSE(plan_shards({std::nullopt, 1, 0}, 0));  // Discord recommending none
}

TEST(ShardPlan, ShardsIdentifyInTheBucketOfTheirNumberModuloTheConcurrency) {
  struct Case {
    unsigned shard, max_concurrency, bucket;
  } cases[] = {{0, 1, 0}, {7, 1, 0}, {0, 2, 0}, {1, 2, 1}, {2, 2, 0}, {3, 2, 1}, {17, 16, 1}, {15, 16, 15}};
  for (const auto& c : cases) EXPECT_EQ(identify_bucket(c.shard, c.max_concurrency), c.bucket) << c.shard;
}

// An empty result means the start may go ahead, the reverse of plan_shards, where a value means
// success. Needing exactly as many starts as remain is still allowed: 4 of 4.
TEST(ShardPlan, TheSessionStartLimitMustCoverEveryShardToStart) {
  // 2021-01-01 00:00:00 UTC
  const auto now = std::chrono::system_clock::time_point(1'609'459'200s);
  // The extra millisecond shows the rounding: the reset is rounded up to a full second, so
  // 03:25:10.001 is reported as 03:25:11.
  const SessionStartLimit limit{1000, 4, 3h + 25min + 10s + 1ms, 2};
  EXPECT_FALSE(check_session_starts(limit, 4, now));
  EXPECT_FALSE(check_session_starts(limit, 1, now));

  // The wait is written in its two largest units, so 3 h 25 min drops the seconds while 61 s
  // becomes 1 min 1 s. Half a second is rounded up to 1 s, never shown as 0.
  struct Case {
    SessionStartLimit limit;
    unsigned starting;
    std::string description, cause;
  } cases[] = {
      {limit, 5, "Not enough gateway session starts left for 5 shards",
       "Discord allows 4 more of 1000; the limit resets in 3 h 25 min, at 2021-01-01 03:25:11 UTC"},
      {{1000, 0, 61s, 1}, 1, "Not enough gateway session starts left for 1 shard",
       "Discord allows 0 more of 1000; the limit resets in 1 min 1 s, at 2021-01-01 00:01:01 UTC"},
      {{2000, 3, 500ms, 1}, 16, "Not enough gateway session starts left for 16 shards",
       "Discord allows 3 more of 2000; the limit resets in 1 s, at 2021-01-01 00:00:01 UTC"},
  };
  for (const auto& c : cases) {
    auto refused = check_session_starts(c.limit, c.starting, now);
    ASSERT_TRUE(refused) << c.description;
    EXPECT_EQ(refused->description, c.description);
    EXPECT_EQ(refused->causes, std::vector<std::string>{c.cause});
  }
}

}  // namespace
}  // namespace corvane::discord
