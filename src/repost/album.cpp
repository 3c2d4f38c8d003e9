/*
 * Cuts a work's pages into message-sized runs and builds the names and text that go with them. The
 * runs come first, and their page indices then feed the naming methods, where file names and log
 * names both build on page_name and so agree. `several` must be set before any name is asked for,
 * since it decides whether the page number appears.
 */
#include "repost/album.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

namespace corvane::repost {

std::vector<AlbumMessage> album_messages(std::size_t pages) {
  std::vector<AlbumMessage> messages;
  // Rounds up: 23 pages reserve (23 + 9) / 10 = 3 entries, and 0 pages reserve none.
  messages.reserve((pages + max_files_per_message - 1) / max_files_per_message);
  for (std::size_t first = 0; first < pages; first += max_files_per_message)
    messages.push_back({first, std::min(max_files_per_message, pages - first)});
  return messages;
}

std::string AlbumNames::page_name(std::size_t page) const {
  return several ? fmt::format("{}_p{}", key, page) : std::string(key);
}

std::string AlbumNames::file_name(std::size_t page, std::string_view extension) const {
  return (spoiler ? "SPOILER_" : "") + page_name(page) + std::string(extension);
}

std::string AlbumNames::content(std::uint64_t left_out) const {
  std::string text = spoiler ? fmt::format("||<{}>||", link) : fmt::format("<{}>", link);
  if (left_out > 0) text += fmt::format(" (+{} more page{} on pixiv)", left_out, left_out == 1 ? "" : "s");
  return text;
}

std::string AlbumNames::message_name(const AlbumMessage& message) const {
  // A count of 0 must end here too, as `first + count - 1` would name the page before `first`, or
  // wrap when `first` is 0.
  if (message.count <= 1) return page_name(message.first);
  return page_name(message.first) + " to " + page_name(message.first + message.count - 1);
}

std::string_view original_extension(std::string_view url) {
  // The path's last segment: neither query nor fragment, nor a dot of the host.
  url = url.substr(0, url.find_first_of("?#"));
  const std::size_t scheme = url.find("://");
  if (scheme != std::string_view::npos) {
    const std::size_t path = url.find('/', scheme + 3);
    url = path == std::string_view::npos ? std::string_view() : url.substr(path);
  }
  // Without a slash, rfind gives npos and npos + 1 wraps to 0, so the whole text is the segment.
  const std::string_view segment = url.substr(url.rfind('/') + 1);
  const std::size_t dot = segment.rfind('.');
  if (dot == std::string_view::npos) return ".png";
  static constexpr std::array<std::string_view, 5> kept = {".png", ".jpg", ".jpeg", ".gif", ".webp"};
  const std::string_view extension = segment.substr(dot);
  for (std::string_view known : kept) {
    if (known.size() != extension.size()) continue;
    // Returning the table's entry, not a slice of `url`, gives lower case and a view that outlives
    // the argument.
    if (std::equal(known.begin(), known.end(), extension.begin(),
                   [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b); }))
      return known;
  }
  return ".png";
}

}  // namespace corvane::repost
