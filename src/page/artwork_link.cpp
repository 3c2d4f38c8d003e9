/*
 * Splits a link into its language flag and number, then builds addresses from those two parts
 * alone.
 */
#include "page/artwork_link.h"

namespace corvane::page {

std::optional<ArtworkLink> ArtworkLink::parse(std::string_view word, std::string_view origin) {
  if (!word.starts_with(origin)) return std::nullopt;
  word.remove_prefix(origin.size());
  ArtworkLink link;
  if (word.starts_with("/en/")) {
    link.english = true;
    // Takes off "/en" but leaves the slash after it: "/en/artworks/7" becomes "/artworks/7", which
    // the next check expects.
    word.remove_prefix(3);
  }
  constexpr std::string_view artworks = "/artworks/";
  if (!word.starts_with(artworks)) return std::nullopt;
  word.remove_prefix(artworks.size());
  std::size_t digits = 0;
  while (digits < word.size() && word[digits] >= '0' && word[digits] <= '9') ++digits;
  // A view into the caller's text, which must outlive the link.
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
