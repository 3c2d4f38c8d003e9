// What an animated work ("ugoira") is posted as: CORVANE_UGOIRA.
#pragma once

namespace corvane::repost {

enum class AnimationFormat {
  still,  // unset: its first frame, the record's `regular` image, as any work's
  webp,   // `webp`: one animated WebP
};

}  // namespace corvane::repost
