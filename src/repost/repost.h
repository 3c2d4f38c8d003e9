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

// Where a request's posts go: the channel of a ".p" message, or the follow-ups of a command.
class PostTarget {
 public:
  virtual ~PostTarget() = default;
  virtual boost::asio::awaitable<discord::DiscordResult<discord::Message>> post(discord::AttachmentFile file,
                                                                                discord::CreateMessage payload) = 0;
};

// A channel's messages.
class ChannelPosts final : public PostTarget {
 public:
  ChannelPosts(discord::Rest& rest, discord::Snowflake channel) : rest_(rest), channel_(channel) {}
  boost::asio::awaitable<discord::DiscordResult<discord::Message>> post(discord::AttachmentFile file,
                                                                        discord::CreateMessage payload) override {
    return rest_.send_files(channel_, std::move(file), std::move(payload));
  }

 private:
  discord::Rest& rest_;
  discord::Snowflake channel_;
};

// An interaction's follow-up messages.
class FollowUps final : public PostTarget {
 public:
  FollowUps(discord::Rest& rest, discord::Snowflake application, std::string token)
      : rest_(rest), application_(application), token_(std::move(token)) {}
  boost::asio::awaitable<discord::DiscordResult<discord::Message>> post(discord::AttachmentFile file,
                                                                        discord::CreateMessage payload) override {
    return rest_.send_followup(application_, token_, std::move(file), std::move(payload));
  }

 private:
  discord::Rest& rest_;
  discord::Snowflake application_;
  std::string token_;
};

// Downloads the record's `regular` image (any status) and posts it to `target` as "<key>.png"
// with the link between angle brackets as the text and the post's nonce (repost/post_nonce.h);
// logs "Sent <key>" or "Failed to send <key>:<error>", and yields whether Discord took the post.
// A download that fails ends the handling.
boost::asio::awaitable<boost::system::result<bool, RepostFailure>> repost(
    fetch::FetchClient& client, PostTarget& target, PostOrigin origin, std::string_view link,
    std::string_view key, const record::Illust& illust);

}  // namespace corvane::repost
