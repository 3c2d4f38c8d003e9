/*
 * Turns an animated work into one WebP post: the frame list is asked for, the zip downloaded, the
 * frames encoded on a pool and the file handed to send_message. Two kinds of failure stay apart on
 * the way. A RepostFailure is returned as an error, while a MediaError becomes a warning and an
 * empty optional.
 */
#include "repost/animation.h"

#include "logging/log.h"
#include "media/encode_pool.h"
#include "media/webp_animation.h"
#include "metrics/bot_metrics.h"
#include "page/page_extraction.h"

#include <stop_token>
#include <utility>
#include <vector>

namespace corvane::repost {

boost::asio::awaitable<boost::system::result<media::MediaResult<std::string>, RepostFailure>> make_animation(
    fetch::FetchClient& client, page::UgoiraMeta meta, std::uint64_t max_bytes) {
  auto response = co_await client.fetch(meta.src);
  // Counted ahead of the error check, so a fetch without a response is recorded too, as status 0.
  metrics::bot().count_site(metrics::SiteRequest::image, response ? response->status() : 0);
  if (!response) co_return RepostFailure{"fetching the animation", response.error().to_string()};
  auto zip = co_await client.read_bytes(std::move(*response));
  if (!zip) co_return RepostFailure{"reading the animation", zip.error().to_string()};
  metrics::bot().downloaded_bytes[metrics::Download::image].add(zip->size());

  // A named job, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
  auto job = [zip = std::move(*zip), frames = std::move(meta.frames), type = meta.frame_type,
              max_bytes = static_cast<std::size_t>(max_bytes)](std::stop_token stop) {
    // The job owns `zip` and `frames` through its captures, so the encode does not depend on this
    // coroutine's locals.
    return media::animate(zip, frames, type, max_bytes, stop);
  };
  co_return co_await media::encode_pool().run(std::move(job));
}

boost::asio::awaitable<boost::system::result<std::optional<WorkPosted>, RepostFailure>> post_animation(
    fetch::FetchClient& client, page::SitePause& pause, std::string_view origin, PostTarget& target, const Work& work,
    const record::Illust& illust, std::uint64_t upload_limit) {
  media::MediaResult<std::string> webp = media::MediaError();
  if (auto meta = co_await page::ask_ugoira_meta(illust, origin, client, pause); !meta) {
    // A failed frame list joins the encoder's own failures here, so one warning below serves both.
    webp = meta.error();
  } else {
    auto made = co_await make_animation(client, std::move(*meta), upload_limit);
    if (!made) co_return made.error();
    webp = std::move(*made);
  }
  if (!webp) {
    logging::warn("Could not make the animation of {}: {}", work.names.link, webp.error().reason);
    co_return std::nullopt;
  }
  std::vector<discord::AttachmentFile> files;
  // `several` must be false for this to be KEY.webp; were it set, page_name would give KEY_p0.
  files.push_back({work.names.file_name(0, ".webp"), std::move(*webp)});
  WorkPosted posted;
  const AlbumMessage only{0, 1};  // named: g++ 12 mishandles temporaries built inside a co_await expression
  // The one message covers page 0 alone, so message_name gives the same name as the file without
  // its extension.
  co_await send_message(target, work, only, std::move(files), true, posted);
  co_return posted;
}

}  // namespace corvane::repost
