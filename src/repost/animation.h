// An animated work ("ugoira") made into one animated WebP file.
#pragma once

#include "fetch/fetch_client.h"
#include "media/media_error.h"
#include "page/ugoira_meta.h"
#include "repost/repost.h"

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <cstddef>
#include <string>

namespace corvane::repost {

// What posting animations takes: CORVANE_UGOIRA.
enum class Animations {
  still,  // unset: the first frame, the record's `regular` image, as for any work
  webp,   // `webp`: an animated WebP
};

// Discord's upload limit for a bot's file, where the request names no other.
inline constexpr std::size_t default_upload_limit = std::size_t{10} << 20;

// The animation whose frames `meta` lists: its `src` zip downloaded as an image is (the client's
// referer, any status, the image body bound), then decoded and encoded on the encode pool
// (media/encode_pool.h) within `max_bytes`. The bytes of the WebP; the reason when the frames do not
// make one (the caller posts the first frame instead); or the end of the handling when the zip
// cannot be downloaded, as for an image. A stop cuts the encode's wait like any step.
boost::asio::awaitable<boost::system::result<media::MediaResult<std::string>, RepostFailure>> make_animation(
    fetch::FetchClient& client, page::UgoiraMeta meta, std::size_t max_bytes);

}  // namespace corvane::repost
