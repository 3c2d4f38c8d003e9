#include "repost/repost.h"

#include "logging/log.h"
#include "metrics/bot_metrics.h"
#include "repost/post_nonce.h"

#include <string>

namespace corvane::repost {

boost::asio::awaitable<boost::system::result<bool, RepostFailure>> repost(
    fetch::FetchClient& client, PostTarget& target, PostOrigin origin, std::string_view link,
    std::string_view key, const record::Illust& illust) {
  auto response = co_await client.fetch(illust.urls.regular);
  metrics::bot().count_site(metrics::SiteRequest::image, response ? response->status() : 0);
  if (!response) co_return RepostFailure{"fetching the image", response.error().to_string()};
  auto image = co_await client.read_bytes(std::move(*response));
  if (!image) co_return RepostFailure{"reading the image", image.error().to_string()};
  metrics::bot().downloaded_bytes[metrics::Download::image].add(image->size());

  discord::AttachmentFile file{std::string(key) + ".png", std::move(*image)};
  discord::CreateMessage payload{"<" + std::string(link) + ">", false,
                                 post_nonce(origin.message_id, origin.link_index, key)};
  auto sent = co_await target.post(std::move(file), std::move(payload));
  metrics::bot().posts[sent ? metrics::PostResult::sent : metrics::PostResult::refused].add();
  if (sent)
    logging::info("Sent {}", key);
  else
    logging::warn("Failed to send {}:{}", key, sent.error().description);
  co_return sent.has_value();
}

}  // namespace corvane::repost
