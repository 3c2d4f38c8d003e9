// The artwork record and its image URLs, as the preload JSON carries them.
#pragma once

#include "record/json_error.h"

#include <boost/system/result.hpp>

#include <cstdint>
#include <string>

namespace corvane::record {

class Value;

struct Urls {
  std::string mini;
  std::string thumb;
  std::string small;
  std::string regular;
  std::string original;
};

struct Illust {
  std::string id;
  std::string title;
  Urls urls;
  // "pageCount": how many pages the work has; 1 when the record does not say. Not rendered.
  std::uint64_t page_count = 1;
  // "illustType": 0 an illustration, 1 manga, 2 an animation; 0 when the record does not say. Not
  // rendered.
  std::uint64_t illust_type = 0;
  // pixiv's "xRestrict" is not 0: an R-18 (1) or R-18G (2) work, or a value that says neither
  // plainly. Not rendered.
  bool for_adults = false;
};

// One page's images: a record's own first page, or an entry of the work's page list.
struct PageImages {
  std::string regular;
  std::string original;  // empty when none is known

  friend bool operator==(const PageImages&, const PageImages&) = default;
};

// Converts one member value of "illust". Conversion errors have line and column 0. A record
// without "xRestrict" is for all ages.
boost::system::result<Illust, JsonError> to_illust(const Value& value);

// The eleven-line rendering written to the log.
std::string render(const Illust& illust);

}  // namespace corvane::record
