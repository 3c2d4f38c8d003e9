// Which image of a page is posted.
#pragma once

namespace corvane::repost {

enum class ImageSize {
  regular,   // the `regular` sample, as a ".png" file
  original,  // the original when it fits the upload limit, else the regular image
};

}  // namespace corvane::repost
