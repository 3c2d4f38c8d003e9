#include "page/artwork_link.h"

namespace corvane::page {

namespace {

// Takes `origin` off the front of `word`, or the origin without the "www." of its host.
bool take_origin(std::string_view& word, std::string_view origin) {
  if (word.starts_with(origin)) {
    word.remove_prefix(origin.size());
    return true;
  }
  constexpr std::string_view www = "www.";
  const std::size_t host = origin.find("://");
  if (host == std::string_view::npos || origin.substr(host + 3, www.size()) != www) return false;
  const std::string_view scheme = origin.substr(0, host + 3);
  const std::string_view bare = origin.substr(host + 3 + www.size());
  if (!word.starts_with(scheme) || !word.substr(scheme.size()).starts_with(bare)) return false;
  word.remove_prefix(scheme.size() + bare.size());
  return true;
}

}  // namespace

std::optional<ArtworkLink> ArtworkLink::parse(std::string_view word, std::string_view origin) {
  if (!take_origin(word, origin)) return std::nullopt;
  ArtworkLink link;
  if (word.starts_with("/en/")) {
    link.english = true;
    word.remove_prefix(3);
  }
  constexpr std::string_view artworks = "/artworks/";
  if (!word.starts_with(artworks)) return std::nullopt;
  word.remove_prefix(artworks.size());
  std::size_t digits = 0;
  while (digits < word.size() && word[digits] >= '0' && word[digits] <= '9') ++digits;
  link.number = word.substr(0, digits);
  return link;
}

std::string ArtworkLink::page_address(std::string_view origin) const {
  std::string address(origin);
  if (english) address += "/en";
  address += "/artworks/";
  address += number;
  return address;
}

std::string ArtworkLink::api_address(std::string_view origin) const {
  std::string address(origin);
  address += "/ajax/illust/";
  address += number;
  return address;
}

}  // namespace corvane::page
