// The preload JSON reader: RFC 8259 with byte-ordered objects and fixed error texts.
#pragma once

#include "record/json_error.h"

#include <boost/system/result.hpp>

#include <string_view>

namespace corvane::record {

class Value;  // defined below by the implementation; API contract:
//   bool is_object() const; const Object* as_object() const;
//   Object: iterable in ascending byte order of member names, yielding pairs whose `.first` is
//   the name (std::string) and `.second` the Value; `find(std::string_view) -> const Value*`.

// Parses exactly one JSON value with optional surrounding white space.
boost::system::result<Value, JsonError> parse(std::string_view text);

}  // namespace corvane::record
