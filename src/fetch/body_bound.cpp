/*
 * Holds a body to `max` bytes: a declared length is screened first, then a capacity chosen, then
 * each piece checked.
 */
#include "fetch/body_bound.h"

#include <fmt/format.h>

namespace corvane::fetch {

std::optional<std::string> refuse_declared_length(std::optional<std::uint64_t> length, std::size_t max) {
  if (!length || *length <= max) return std::nullopt;
  return fmt::format("body of {} bytes is larger than {} bytes", *length, max);
}

std::size_t body_capacity(std::optional<std::uint64_t> length, std::size_t max) {
  if (length && *length <= max) return static_cast<std::size_t>(*length);
  return max;
}

bool body_fits(std::size_t held, std::size_t extra, std::size_t max) {
  // Subtracting after the first test avoids the wraparound held + extra could have.
  return held <= max && extra <= max - held;
}

}  // namespace corvane::fetch
