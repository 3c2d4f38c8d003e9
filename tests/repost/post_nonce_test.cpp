#include "repost/post_nonce.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace corvane::repost {
namespace {

// The hash is defined: these values, computed apart from this code, hold in every build.
TEST(PostNonce, IsTheFnv1aHashOfThePostInDecimal) {
  EXPECT_EQ(post_nonce(78, 0, "102580488"), "16021855066848813617");
  EXPECT_EQ(post_nonce(78, 1, "102580488"), "3276981828657763434");
  EXPECT_EQ(post_nonce(1062548723456789012, 3, "95396213"), "14884529778955154986");
  EXPECT_EQ(post_nonce(0, 0, ""), "9808874869469701221");
  // A work's later messages: the first page's index follows the key; the first keeps the nonce.
  EXPECT_EQ(post_nonce(78, 0, "102580488", 0), "16021855066848813617");
  EXPECT_EQ(post_nonce(78, 0, "102580488", 10), "18205984233445865371");
  EXPECT_EQ(post_nonce(78, 0, "102580488", 20), "5988533427578001605");
}

TEST(PostNonce, DifferentPostsNeverShareOne) {
  const std::vector<std::tuple<discord::Snowflake, std::size_t, std::string, std::size_t>> posts = {
      {78, 0, "9", 0},   {78, 0, "10", 0},  // two entries of one page
      {78, 1, "9", 0},   {78, 1, "10", 0},  // the same artwork linked again in the same message
      {79, 0, "9", 0},                      // another message
      {78, 0, "90", 0},  {78, 9, "0", 0},   // digits do not slide between the index and the key
      {78 + (1ull << 56), 0, "9", 0},       // ids that differ only in their last byte
      {78, 256, "9", 0},
      {78, 0, "9", 10},  {78, 0, "9", 20},  // a work's later messages
      {78, 10, "9", 0},
  };
  std::set<std::string> nonces;
  for (const auto& [message, index, key, first_page] : posts) {
    const std::string nonce = post_nonce(message, index, key, first_page);
    EXPECT_LE(nonce.size(), 25u);  // Discord's limit
    EXPECT_TRUE(nonces.insert(nonce).second) << message << " " << index << " " << key << " " << first_page;
  }
}

}  // namespace
}  // namespace corvane::repost
