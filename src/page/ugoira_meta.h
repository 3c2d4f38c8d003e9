// Reading the artwork API's answer about an animation: where its frames are and how long each shows.
#pragma once

#include "media/webp_animation.h"

#include <string>
#include <string_view>
#include <vector>

namespace corvane::page {

// The `illustType` of an animated work ("ugoira").
inline constexpr int ugoira_illust_type = 2;

struct UgoiraMeta {
  std::string src;           // the zip of the 600×600 frames
  std::string original_src;  // the zip of the full-size frames
  media::FrameType frame_type = media::FrameType::jpeg;
  std::vector<media::FrameSpec> frames;  // in the order they show
};

// ORIGIN + "/ajax/illust/" + NUMBER + "/ugoira_meta".
std::string ugoira_meta_address(std::string_view origin, std::string_view number);

// Reads the answer (`status`, `body` text) to the address above: a status 200 object with "error"
// false and a "body" object holding the strings "src", "originalSrc" and "mime_type" (image/jpeg or
// image/png) and the array "frames" of {"file": string, "delay": whole milliseconds}. Otherwise the
// reason, for the warn line. No I/O.
media::MediaResult<UgoiraMeta> read_ugoira_meta(unsigned status, std::string_view body);

}  // namespace corvane::page
