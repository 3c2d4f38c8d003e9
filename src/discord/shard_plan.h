// Which shards a process runs, the bucket each identifies in, and whether Discord's session start
// limit lets them start: free of I/O.
#pragma once

#include "discord/model.h"

#include <boost/system/result.hpp>

#include <chrono>
#include <optional>

namespace corvane::discord {

// How the operator asked the bot to shard.
struct Sharding {
  std::optional<unsigned> total;  // none: as many shards as Discord recommends
  unsigned processes = 1;         // the processes that share the shards
  unsigned process_index = 0;     // which of them this one is
};

// The shards of one process: `first` to `first + size - 1`, of `total`.
struct ShardRange {
  unsigned first = 0;
  unsigned size = 1;
  unsigned total = 1;
  friend bool operator==(const ShardRange&, const ShardRange&) = default;
};

// Process K of P runs shards floor(K·N/P) to floor((K+1)·N/P) − 1 of N: the P ranges cover every
// shard once, and their sizes differ by one at most. Fails when the range is empty (P > N) or K is
// not below P: that process would run nothing.
boost::system::result<ShardRange, Error> plan_shards(const Sharding& sharding, unsigned recommended);

// Discord lets one identify per bucket go every 5 s; shard s identifies in bucket s % max_concurrency.
unsigned identify_bucket(unsigned shard, unsigned max_concurrency);

// Nothing when the session start limit covers `starting` identifies; else the fatal error that
// says so and names when the limit resets (`now` plus reset_after, in UTC).
std::optional<Error> check_session_starts(const SessionStartLimit& limit, unsigned starting,
                                          std::chrono::system_clock::time_point now);

}  // namespace corvane::discord
