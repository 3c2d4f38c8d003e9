// The parts of an artwork link that the bot acts on, and the addresses it builds from them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane::page {

// A link as the link scan hands it over: the whole word, starting with ORIGIN (or ORIGIN without
// the "www." of its host) + ("/en" or "") + "/artworks/" + digits (maybe none).
struct ArtworkLink {
  bool english = false;     // the word has "/en" before "/artworks/"
  std::string_view number;  // the run of digits right after "/artworks/"; may be empty

  // The parts of `word`, or nullopt when it does not start as above. Whatever follows the digits
  // (dot segments, a query, a fragment, punctuation, a line break) is ignored.
  static std::optional<ArtworkLink> parse(std::string_view word, std::string_view origin);

  // ORIGIN + ("/en") + "/artworks/" + NUMBER: the only page address requested for a link, so
  // that no one who writes a link chooses the path that is fetched.
  std::string page_address(std::string_view origin) const;

  // ORIGIN + "/ajax/illust/" + NUMBER: the artwork's record in the site's JSON API.
  std::string api_address(std::string_view origin) const;
};

}  // namespace corvane::page
