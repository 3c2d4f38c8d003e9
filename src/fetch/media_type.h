// Media types ("text/html; charset=utf-8") as the MIME Sniffing Standard parses them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::fetch {

struct MediaType {
  std::string type;     // lower case
  std::string subtype;  // lower case
  std::vector<std::pair<std::string, std::string>> parameters;  // names lower case, first wins

  // The value of the parameter `name` (given in lower case), if present.
  std::optional<std::string_view> parameter(std::string_view name) const;
};

// nullopt when `input` is not a media type.
std::optional<MediaType> parse_media_type(std::string_view input);

}  // namespace corvane::fetch
