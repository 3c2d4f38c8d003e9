/*
 * Folds a post's identifiers one after another into a running 64-bit hash whose final value
 * becomes the nonce, so changing the order of the steps changes the nonces.
 */
#include "repost/post_nonce.h"

#include <cstdint>

namespace corvane::repost {
namespace {

constexpr std::uint64_t fnv_offset_basis = 14695981039346656037u;
constexpr std::uint64_t fnv_prime = 1099511628211u;

std::uint64_t fnv1a(std::uint64_t hash, unsigned char byte) { return (hash ^ byte) * fnv_prime; }

// Shifting takes the lowest byte first whatever the host's byte order, which keeps the hash equal
// across machines.
std::uint64_t fnv1a(std::uint64_t hash, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) hash = fnv1a(hash, static_cast<unsigned char>(value >> (8 * i)));
  return hash;
}

}  // namespace

std::string post_nonce(discord::Snowflake message_id, std::size_t link_index, std::string_view key,
                       std::size_t first_page) {
  std::uint64_t hash = fnv1a(fnv_offset_basis, std::uint64_t{message_id});
  hash = fnv1a(hash, std::uint64_t{link_index});
  for (char c : key) hash = fnv1a(hash, static_cast<unsigned char>(c));
  if (first_page != 0) hash = fnv1a(hash, std::uint64_t{first_page});
  return std::to_string(hash);
}

}  // namespace corvane::repost
