// The failure of the preload JSON reader or of a record conversion.
#pragma once

#include <boost/assert/source_location.hpp>

#include <cstddef>
#include <string>

namespace corvane::record {

struct JsonError {
  std::string message;
  std::size_t line = 0;  // 0 for conversion failures
  std::size_t column = 0;

  // The message alone when line is 0, else "<message> at line <line> column <column>".
  std::string to_string() const;

  friend bool operator==(const JsonError&, const JsonError&) = default;
};

// Lets boost::system::result<T, JsonError>::value() throw: a std::runtime_error with to_string().
[[noreturn]] void throw_exception_from_error(const JsonError& error, const boost::source_location& location);

}  // namespace corvane::record
