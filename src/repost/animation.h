// An animated work ("ugoira") posted as one animated WebP.
#pragma once

#include "fetch/fetch_client.h"
#include "media/media_error.h"
#include "page/site_refusal.h"
#include "page/ugoira_meta.h"
#include "record/illust.h"
#include "repost/repost.h"

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::repost {

// The animation whose frames `meta` lists: its `src` zip downloaded as an image is (the client's
// referer, any status, the image body bound), then decoded and encoded on the encode pool
// (media/encode_pool.h) within `max_bytes`. The bytes of the WebP; the reason when the frames do not
// make one; or the end of the handling when the zip cannot be downloaded, as for an image. A stop
// cuts the encode's wait like any step.
boost::asio::awaitable<boost::system::result<media::MediaResult<std::string>, RepostFailure>> make_animation(
    fetch::FetchClient& client, page::UgoiraMeta meta, std::uint64_t max_bytes);

// Posts `illust`, an animation, as the work's one file KEY.webp (SPOILER_ for a spoiler), with the
// text, nonce and log line of its first message: its frames asked of the artwork site at `origin`
// (page::ask_ugoira_meta), then make_animation within `upload_limit`. Nothing when the animation
// cannot be made: the warn line "Could not make the animation of LINK: REASON" is written, and the
// caller posts the work's still instead.
boost::asio::awaitable<boost::system::result<std::optional<WorkPosted>, RepostFailure>> post_animation(
    fetch::FetchClient& client, page::SitePause& pause, std::string_view origin, PostTarget& target, const Work& work,
    const record::Illust& illust, std::uint64_t upload_limit);

}  // namespace corvane::repost
