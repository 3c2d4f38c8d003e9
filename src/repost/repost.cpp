#include "repost/repost.h"

#include "logging/log.h"
#include "metrics/bot_metrics.h"
#include "repost/post_nonce.h"

#include <optional>
#include <string>
#include <utility>

namespace corvane::repost {
namespace {

using boost::system::result;

// The image at `url`, whatever its status; nothing when a `bound` is given and the body, declared
// or read so far, passes it.
boost::asio::awaitable<result<std::optional<std::string>, RepostFailure>> download(
    fetch::FetchClient& client, const std::string& url, std::optional<std::uint64_t> bound) {
  auto response = co_await client.fetch(url);
  metrics::bot().count_site(metrics::SiteRequest::image, response ? response->status() : 0);
  if (!response) co_return RepostFailure{"fetching the image", response.error().to_string()};
  fetch::FetchResult<std::string> image = fetch::FetchError{};
  if (bound)
    image = co_await client.read_bytes(std::move(*response), static_cast<std::size_t>(*bound));
  else
    image = co_await client.read_bytes(std::move(*response));
  if (!image) {
    if (bound && image.error().over_bound) co_return std::nullopt;
    co_return RepostFailure{"reading the image", image.error().to_string()};
  }
  metrics::bot().downloaded_bytes[metrics::Download::image].add(image->size());
  co_return std::optional<std::string>(std::move(*image));
}

// The file of page `page`: its original when asked for, within the limit and downloaded, else its
// regular image; nothing when that too passes the limit.
boost::asio::awaitable<result<std::optional<discord::AttachmentFile>, RepostFailure>> page_file(
    fetch::FetchClient& client, const Work& work, std::size_t page, const ImageRules& rules) {
  const record::PageImages& images = work.pages[page];
  const bool original = rules.size == ImageSize::original;
  if (original && !images.original.empty()) {
    // An original that cannot be had is no loss while the regular image can.
    auto got = co_await download(client, images.original, rules.upload_limit);
    if (got && *got)
      co_return discord::AttachmentFile{work.names.file_name(page, original_extension(images.original)), std::move(**got)};
  }
  // Only originals are bounded by the limit: a regular image alone is posted as it comes.
  const std::optional<std::uint64_t> bound = original ? std::optional(rules.upload_limit) : std::nullopt;
  auto got = co_await download(client, images.regular, bound);
  if (!got) co_return got.error();
  if (!*got) {
    logging::warn("Not sent {}: larger than the upload limit of {} bytes", work.names.page_name(page), rules.upload_limit);
    co_return std::nullopt;
  }
  co_return discord::AttachmentFile{work.names.file_name(page, ".png"), std::move(**got)};
}

}  // namespace

boost::asio::awaitable<result<WorkPosted, RepostFailure>> post_work(fetch::FetchClient& client, PostTarget& target,
                                                                   Work work, ImageRules rules) {
  work.names.several = work.pages.size() > 1;
  WorkPosted posted;
  const std::vector<AlbumMessage> messages = album_messages(work.pages.size());
  for (std::size_t m = 0; m < messages.size(); ++m) {
    const AlbumMessage& message = messages[m];
    // One message's images at a time: they go with its post.
    std::vector<discord::AttachmentFile> files;
    files.reserve(message.count);
    for (std::size_t page = message.first; page < message.first + message.count; ++page) {
      auto file = co_await page_file(client, work, page, rules);
      if (!file) co_return file.error();
      if (*file)
        files.push_back(std::move(**file));
      else
        posted.too_large = true;
    }
    if (files.empty()) continue;

    const std::size_t count = files.size();
    const bool last = m + 1 == messages.size();
    discord::CreateMessage payload{work.names.content(last ? work.left_out : 0), false,
                                   post_nonce(work.origin.message_id, work.origin.link_index, work.names.key,
                                              message.first)};
    auto sent = co_await target.post(std::move(files), std::move(payload));
    metrics::bot().posts[sent ? metrics::PostResult::sent : metrics::PostResult::refused].add();
    if (sent) {
      logging::info("Sent {}", work.names.message_name(message));
      posted.images += count;
    } else {
      logging::warn("Failed to send {}:{}", work.names.message_name(message), sent.error().description);
      if (!posted.refused) posted.refused = sent.error().description;
    }
  }
  co_return posted;
}

}  // namespace corvane::repost
