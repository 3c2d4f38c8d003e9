// Posting one artwork's image to the request's channel.
#pragma once

#include "discord/rest.h"
#include "fetch/fetch_client.h"
#include "record/illust.h"

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::repost {

// The message's handling cannot go on: the step that failed, and the error with its URL.
struct RepostFailure {
  std::string place;
  std::string error;
};

// Where a post comes from: the request message, and the place of the link among its links.
struct PostOrigin {
  discord::Snowflake channel_id = 0;
  discord::Snowflake message_id = 0;
  std::size_t link_index = 0;
};

// Downloads the record's `regular` image (any status) and posts it as "<key>.png" with the link
// between angle brackets as the text and the post's nonce (repost/post_nonce.h); logs
// "Sent <key>" or "Failed to send <key>:<error>". A download that fails ends the handling.
boost::asio::awaitable<boost::system::result<void, RepostFailure>> repost(
    fetch::FetchClient& client, discord::Rest& rest, PostOrigin origin, std::string_view link,
    std::string_view key, const record::Illust& illust);

}  // namespace corvane::repost
