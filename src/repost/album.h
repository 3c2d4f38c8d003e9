// A work's pages as Discord messages, free of I/O: how they are split, and each message's file
// names, text and log name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::repost {

// Discord takes at most ten files in one message.
inline constexpr std::size_t max_files_per_message = 10;

// The pages `first` to `first + count - 1` of a work (counted from 0, as pixiv does).
struct AlbumMessage {
  std::size_t first = 0;
  std::size_t count = 0;

  friend bool operator==(const AlbumMessage&, const AlbumMessage&) = default;
};

// `pages` pages as messages of at most ten, in page order: 23 are 10, 10 and 3.
std::vector<AlbumMessage> album_messages(std::size_t pages);

// How a work's posts are named and written.
struct AlbumNames {
  std::string_view key;   // the entry key
  std::string_view link;  // as written, without its `<…>` or `||…||`
  bool spoiler = false;   // posted as spoilers: SPOILER_ files, text between `||`
  bool several = false;   // posted as several files: names carry their page

  // "KEY" alone, or "KEY_pN" for page N of several: the file's name without its extension, and
  // what the log lines call it.
  std::string page_name(std::size_t page) const;
  // page_name, then `extension` (".png"), with "SPOILER_" in front of a spoiler's.
  std::string file_name(std::size_t page, std::string_view extension) const;
  // "<LINK>", or "||<LINK>||"; with `left_out` pages not posted, " (+K more pages on pixiv)"
  // follows (on a work's last message only: the caller says where).
  std::string content(std::uint64_t left_out = 0) const;
  // What a message's log lines call it: "KEY", "KEY_p3", or "KEY_p0 to KEY_p9".
  std::string message_name(const AlbumMessage& message) const;
};

// The extension an original keeps: that of its URL's path (".png", ".jpg", ".jpeg", ".gif",
// ".webp", in lower case), or ".png" for any other.
std::string_view original_extension(std::string_view url);

}  // namespace corvane::repost
