// The body buffers' pool: what it hands out again, what it keeps, and that it keeps nothing once
// its last user is gone.
#include <gtest/gtest.h>

#include "net/body_buffers.h"

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvane::net {
namespace {

constexpr std::size_t KiB = 1024;

std::string filled(std::size_t size, char c = 'z') { return std::string(size, c); }

TEST(BodyBuffersTest, AGivenBackBufferServesTheNextBodyThatFitsInPlace) {
  BodyBuffers pool;
  BodyBuffers::User user(pool);
  std::string image = filled(256 * KiB);
  const char* where = image.data();
  pool.give_back(std::move(image));
  EXPECT_EQ(pool.kept_count(), 1u);

  std::string next = pool.take(200 * KiB);
  EXPECT_EQ(next.data(), where);
  EXPECT_EQ(next.size(), 200 * KiB);
  EXPECT_EQ(pool.kept_bytes(), 0u);
  // Taken once: the next body gets a buffer of its own.
  EXPECT_NE(pool.take(200 * KiB).data(), where);

  // Longer than the buffer's last body: the bytes past it are filled, the rest left for the read.
  pool.give_back(std::move(next));
  const std::string longer = pool.take(256 * KiB);
  EXPECT_EQ(longer.data(), where);
  EXPECT_EQ(longer.size(), 256 * KiB);
}

TEST(BodyBuffersTest, TheSmallestBufferWithRoomIsTaken) {
  BodyBuffers pool;
  BodyBuffers::User user(pool);
  std::vector<const char*> where;
  for (std::size_t size : {1024 * KiB, 256 * KiB, 512 * KiB}) {
    std::string b = filled(size);
    where.push_back(b.data());
    pool.give_back(std::move(b));
  }
  EXPECT_EQ(pool.take(300 * KiB).data(), where[2]);
  EXPECT_EQ(pool.take(200 * KiB).data(), where[1]);
  // None has room for more than the largest.
  EXPECT_NE(pool.take(2048 * KiB).data(), where[0]);
  EXPECT_EQ(pool.take(1000 * KiB).data(), where[0]);
}

TEST(BodyBuffersTest, KeepsOnlyWhatItsLimitsAllow) {
  BodyBuffers pool({.smallest = 128 * KiB, .largest = 1024 * KiB, .most_kept = 768 * KiB});
  {
    // Nobody uses it: nothing is kept.
    pool.give_back(filled(256 * KiB));
    EXPECT_EQ(pool.kept_count(), 0u);
  }
  BodyBuffers::User user(pool);
  pool.give_back(filled(64 * KiB));     // the heap serves these
  pool.give_back(filled(2048 * KiB));   // too large to keep
  EXPECT_EQ(pool.kept_count(), 0u);
  // A small body never takes a kept buffer.
  pool.give_back(filled(256 * KiB));
  EXPECT_LT(pool.take(100 * KiB).capacity(), 128 * KiB);
  EXPECT_EQ(pool.kept_count(), 1u);

  pool.give_back(filled(256 * KiB));
  pool.give_back(filled(256 * KiB));  // 768 KiB: the bound
  pool.give_back(filled(256 * KiB));  // past it: freed
  EXPECT_EQ(pool.kept_bytes(), 768 * KiB);
  EXPECT_EQ(pool.kept_count(), 3u);
}

TEST(BodyBuffersTest, TheLastUserTakesTheKeptBuffersWithIt) {
  BodyBuffers pool;
  std::optional<BodyBuffers::User> first(std::in_place, pool);
  {
    BodyBuffers::User second(pool);
    BodyBuffers::User moved(std::move(second));  // a moved-from user counts no more
    pool.give_back(filled(256 * KiB));
  }
  EXPECT_EQ(pool.kept_count(), 1u);  // the first is still at work
  first.reset();
  EXPECT_EQ(pool.kept_count(), 0u);
  EXPECT_EQ(pool.kept_bytes(), 0u);
  pool.give_back(filled(256 * KiB));
  EXPECT_EQ(pool.kept_count(), 0u);
}

TEST(BodyBuffersTest, ThreadsTakeAndGiveBackWithoutLosingABuffer) {
  BodyBuffers pool({.smallest = 128 * KiB, .largest = 1024 * KiB, .most_kept = 64 * 256 * KiB});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&pool, t] {
      BodyBuffers::User user(pool);
      for (int i = 0; i < 500; ++i) {
        std::string b = pool.take(200 * KiB + static_cast<std::size_t>(t));
        ASSERT_EQ(b.size(), 200 * KiB + static_cast<std::size_t>(t));
        b.front() = b.back() = 'x';
        pool.give_back(std::move(b));
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(pool.kept_count(), 0u);  // every user is gone
}

}  // namespace
}  // namespace corvane::net
