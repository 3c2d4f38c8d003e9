// Buffers for large bodies (images), kept from one body to the next while the bot is busy.
//
// The allocator keeps every block of 128 KiB or more in a mapping of its own (main() fixes that
// threshold, so that a burst of images does not fragment the heap and stay resident), so each
// such body would cost a map, a page fault for each of its pages, and an unmap. Under load the
// same sizes come again and again: an image's string is taken from here, travels into its post,
// and comes back once the post is done, its pages still in place for the next image.
//
// What the pool keeps is bounded (Limits), and it keeps nothing while nobody uses it: the buffers
// go when the last User goes (a request message's handling holds one), so an idle bot holds none.
// Safe for several threads.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace corvane::net {

class BodyBuffers {
 public:
  struct Limits {
    std::size_t smallest = 128 * 1024;  // below it the heap serves a body cheaply: not kept
    std::size_t largest = 4u << 20;     // a buffer above it (a rare original) is not kept
    std::size_t most_kept = 4u << 20;   // bytes kept in all
  };

  explicit BodyBuffers(Limits limits) : limits_(limits) {}
  BodyBuffers() : BodyBuffers(Limits{}) {}
  BodyBuffers(const BodyBuffers&) = delete;
  BodyBuffers& operator=(const BodyBuffers&) = delete;

  // A string of `size` bytes, to be overwritten whole: the smallest kept buffer that has room
  // (its old bytes left in place), else a new one.
  std::string take(std::size_t size);
  // Keeps `buffer` for a later take while there are users and the limits allow; frees it otherwise.
  void give_back(std::string buffer);

  // Held by each piece of work that takes and gives back buffers. When the last one goes, so do
  // the kept buffers.
  class User {
   public:
    explicit User(BodyBuffers& pool);
    User(User&& other) noexcept : pool_(other.pool_) { other.pool_ = nullptr; }
    User& operator=(User&&) = delete;
    ~User();

   private:
    BodyBuffers* pool_;
  };

  std::size_t kept_bytes() const;
  std::size_t kept_count() const;

 private:
  const Limits limits_;
  mutable std::mutex mutex_;
  std::vector<std::string> kept_;
  std::size_t kept_bytes_ = 0;
  std::size_t users_ = 0;
};

// The process's pool: the fetch client takes from it, the REST client gives back after a post.
BodyBuffers& body_buffers();

}  // namespace corvane::net
