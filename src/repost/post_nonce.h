// The nonce of a post: what names it, so that Discord creates it once however often it is sent.
#pragma once

#include "discord/model.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::repost {

// The post of entry `key` for the link at `link_index` (0 for a message's first link) among the
// links of request message `message_id`: the 64-bit FNV-1a hash of the message id and the index
// (8 bytes each, little-endian) followed by the key's bytes, in decimal. A defined hash, so the
// same post gets the same nonce in every process and build: a repeat after a lost answer, and
// the same message handled again after a restart, are created once. Two links to the same
// artwork in one message differ by their index. A work posted as several messages names each by
// its first page: from the second message on (`first_page` above 0), that page's index (8 bytes,
// little-endian) follows the key, so the first message keeps the nonce of a work's one post.
std::string post_nonce(discord::Snowflake message_id, std::size_t link_index, std::string_view key,
                       std::size_t first_page = 0);

}  // namespace corvane::repost
