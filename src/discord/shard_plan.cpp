/*
 * Divides a bot's shards among its processes and checks that this one may start its share.
 * plan_shards turns the settings and the recommended count into one contiguous range,
 * identify_bucket places a shard in its bucket, and check_session_starts weighs the identifies
 * wanted against those left. No state is shared, and the current time comes in as an argument.
 */
#include "discord/shard_plan.h"

#include <fmt/format.h>

#include <ctime>

namespace corvane::discord {
namespace {

// "3 h 25 min", "12 min 5 s", "42 s": rounded up to the second, so never sooner than it is.
std::string describe_wait(std::chrono::milliseconds wait) {
  const auto seconds = std::chrono::ceil<std::chrono::seconds>(wait).count();
  if (seconds >= 3600) return fmt::format("{} h {} min", seconds / 3600, seconds % 3600 / 60);
  if (seconds >= 60) return fmt::format("{} min {} s", seconds / 60, seconds % 60);
  return fmt::format("{} s", seconds);
}

std::string utc(std::chrono::system_clock::time_point at) {
  // Rounded up first, since to_time_t may round or truncate a fraction of a second.
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::ceil<std::chrono::seconds>(at));
  std::tm parts{};
  ::gmtime_r(&t, &parts);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
                     parts.tm_hour, parts.tm_min, parts.tm_sec);
}

}  // namespace

boost::system::result<ShardRange, Error> plan_shards(const Sharding& sharding, unsigned recommended) {
  const unsigned total = sharding.total.value_or(recommended);
  const unsigned processes = sharding.processes;
  const unsigned index = sharding.process_index;
  // The zero test on processes also guards the division in bound.
  if (total == 0 || processes == 0 || processes > total || index >= processes) {
    std::string why = fmt::format("process {} of {} has no shard of {} to run", index, processes, total);
    return Error{why, {why}};
  }
  // In 64 bits: K·N overflows 32 for large counts.
  const auto bound = [&](std::uint64_t k) { return static_cast<unsigned>(k * total / processes); };
  // With 10 shards and 3 processes the bounds are 0, 3, 6 and 10, so the sizes are 3, 3 and 4.
  const unsigned first = bound(index);
  return ShardRange{first, bound(index + 1) - first, total};
}

unsigned identify_bucket(unsigned shard, unsigned max_concurrency) {
  // A modulus of zero is undefined, so every shard then shares bucket 0.
  return max_concurrency == 0 ? 0 : shard % max_concurrency;
}

std::optional<Error> check_session_starts(const SessionStartLimit& limit, unsigned starting,
                                          std::chrono::system_clock::time_point now) {
  // An exact fit passes: 4 remaining covers 4 starting.
  if (limit.remaining >= starting) return std::nullopt;
  return Error{fmt::format("Not enough gateway session starts left for {} shard{}", starting, starting == 1 ? "" : "s"),
               {fmt::format("Discord allows {} more of {}; the limit resets in {}, at {}", limit.remaining,
                            limit.total, describe_wait(limit.reset_after), utc(now + limit.reset_after))}};
}

}  // namespace corvane::discord
