// Posting an artwork's images to the request's channel, or as a command's follow-ups.
#pragma once

#include "discord/rest.h"
#include "fetch/fetch_client.h"
#include "record/illust.h"
#include "repost/album.h"
#include "repost/image_size.h"

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  virtual boost::asio::awaitable<discord::DiscordResult<discord::Message>> post(std::vector<discord::AttachmentFile> files,
                                                                                discord::CreateMessage payload) = 0;
};

// A channel's messages.
class ChannelPosts final : public PostTarget {
 public:
  ChannelPosts(discord::Rest& rest, discord::Snowflake channel) : rest_(rest), channel_(channel) {}
  boost::asio::awaitable<discord::DiscordResult<discord::Message>> post(std::vector<discord::AttachmentFile> files,
                                                                        discord::CreateMessage payload) override {
    return rest_.send_files(channel_, std::move(files), std::move(payload));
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
  boost::asio::awaitable<discord::DiscordResult<discord::Message>> post(std::vector<discord::AttachmentFile> files,
                                                                        discord::CreateMessage payload) override {
    return rest_.send_followup(application_, token_, std::move(files), std::move(payload));
  }

 private:
  discord::Rest& rest_;
  discord::Snowflake application_;
  std::string token_;
};

// Discord's upload limit per file for a bot's message, unless the server's boost level raises it.
inline constexpr std::uint64_t default_upload_limit = 10u << 20;

struct ImageRules {
  ImageSize size = ImageSize::regular;
  // With originals: the largest file posted; an interaction says its own.
  std::uint64_t upload_limit = default_upload_limit;
};

// One work of a request: its record's entry, where the link stands, and the pages to post.
struct Work {
  PostOrigin origin;
  AlbumNames names;                       // its key, link and spoiler; `several` is set from `pages`
  std::vector<record::PageImages> pages;  // in page order, from the first
  std::uint64_t left_out = 0;             // pages not posted, named in the last message's text
};

// What became of a work's posts.
struct WorkPosted {
  std::size_t images = 0;  // the files of the posts Discord took
  // Discord's description of the first post it refused.
  std::optional<std::string> refused;
  // A file stayed larger than the upload limit, and was not sent.
  bool too_large = false;
};

// Posts the work's pages as messages of at most ten files (repost/album.h), one message's
// images downloaded at a time, each message with its own nonce (repost/post_nonce.h, by its first
// page). An image is downloaded whatever its status, and named KEY.png alone, or KEY_pN.png among
// several; an original keeps the extension of its path. With `rules.size` original, an original
// over the upload limit (declared, or read so far), or one that cannot be downloaded, gives way
// to the page's regular image, and a
// regular image over it is left out with the warn line "Not sent NAME: larger than the upload
// limit of N bytes". Logs "Sent NAME" or "Failed to send NAME:ERROR" per message (NAME as
// AlbumNames::message_name). A download that fails ends the handling.
boost::asio::awaitable<boost::system::result<WorkPosted, RepostFailure>> post_work(fetch::FetchClient& client,
                                                                                  PostTarget& target, Work work,
                                                                                  ImageRules rules);

}  // namespace corvane::repost
