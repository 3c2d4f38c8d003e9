// Turns to identify for the shards of one process: the IdentifySlots of a bot that runs alone.
#pragma once

#include "discord/coordination.h"

#include <chrono>
#include <list>
#include <map>
#include <memory>
#include <mutex>

namespace corvane::discord {

// At most one identify per bucket per `spacing` (Discord's 5 s), in the order the shards asked. A
// shard whose wait is cancelled leaves the queue, and those behind it move up. A free bucket is
// taken at once, without a suspension.
class InProcessIdentifySlots final : public IdentifySlots {
 public:
  explicit InProcessIdentifySlots(std::chrono::milliseconds spacing = default_identify_spacing);

  boost::asio::awaitable<boost::system::error_code> take(unsigned bucket) override;

 private:
  using Clock = std::chrono::steady_clock;
  struct Waiter;
  struct Bucket {
    Clock::time_point free_at = Clock::time_point::min();
    std::list<std::shared_ptr<Waiter>> queue;  // the first one waits for free_at, the others for it
  };

  // Under the mutex: `bucket` is taken now when it is free and `waiter` is first in its queue.
  bool try_take(Bucket& bucket, const std::shared_ptr<Waiter>& waiter);
  // Under the mutex: `waiter` leaves its queue; the new first one is told.
  void leave(Bucket& bucket, const std::shared_ptr<Waiter>& waiter);

  std::chrono::milliseconds spacing_;
  std::mutex mutex_;
  std::map<unsigned, Bucket> buckets_;
};

}  // namespace corvane::discord
