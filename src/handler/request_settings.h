// What the settings change in the handling of a request: how many pages, which image, and
// whether the channel hears of links that showed nothing.
#pragma once

#include "repost/image_size.h"

namespace corvane::handler {

inline constexpr unsigned max_pages = 100;

struct RequestSettings {
  unsigned pages = 1;                                        // CORVANE_PAGES: the most per work
  repost::ImageSize image_size = repost::ImageSize::regular;  // CORVANE_IMAGE_SIZE
  bool notices = false;                                      // CORVANE_NOTICES
};

}  // namespace corvane::handler
