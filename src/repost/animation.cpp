#include "repost/animation.h"

#include "media/encode_pool.h"
#include "media/webp_animation.h"
#include "metrics/bot_metrics.h"

#include <stop_token>
#include <utility>

namespace corvane::repost {

boost::asio::awaitable<boost::system::result<media::MediaResult<std::string>, RepostFailure>> make_animation(
    fetch::FetchClient& client, page::UgoiraMeta meta, std::size_t max_bytes) {
  auto response = co_await client.fetch(meta.src);
  if (!response) co_return RepostFailure{"fetching the animation", response.error().to_string()};
  auto zip = co_await client.read_bytes(std::move(*response));
  if (!zip) co_return RepostFailure{"reading the animation", zip.error().to_string()};
  metrics::bot().downloaded_bytes[metrics::Download::image].add(zip->size());

  // A named job, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
  auto job = [zip = std::move(*zip), frames = std::move(meta.frames), type = meta.frame_type,
              max_bytes](std::stop_token stop) { return media::animate(zip, frames, type, max_bytes, stop); };
  co_return co_await media::encode_pool().run(std::move(job));
}

}  // namespace corvane::repost
