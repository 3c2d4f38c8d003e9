// The element selector of page extraction: an id selector, "#" followed by a CSS identifier.
#pragma once

#include <boost/system/result.hpp>

#include <string>
#include <string_view>

namespace corvane::page {

class Selector {
 public:
  // Accepts "#" followed by a CSS identifier without escapes; anything else is refused with a
  // description of what is wrong.
  static boost::system::result<Selector, std::string> parse(std::string_view text);

  // The id an element must carry, compared byte for byte.
  const std::string& id() const noexcept { return id_; }

 private:
  explicit Selector(std::string id) : id_(std::move(id)) {}
  std::string id_;
};

}  // namespace corvane::page
