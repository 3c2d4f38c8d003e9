// Why the handling of one request message stopped before its end.
#pragma once

#include <string>

namespace corvane::handler {

struct EarlyEnd {
  std::string place;  // the step that failed, e.g. "fetching the page"
  std::string error;  // the error's text, with its URL where there is one
};

}  // namespace corvane::handler
