// The failure of the preload JSON reader or of a record conversion.
#pragma once

#include <cstddef>
#include <string>

namespace corvane::record {

struct JsonError {
  std::string message;
  std::size_t line = 0;  // 0 for conversion failures
  std::size_t column = 0;

  // The message alone when line is 0, else "<message> at line <line> column <column>".
  std::string to_string() const;
};

}  // namespace corvane::record
