// libFuzzer target: the reader, the record conversion and the rendering on arbitrary bytes.
// Besides the sanitizers it checks the reader's invariants and agrees with Boost.JSON on which
// texts are JSON at all.
#include "record/illust.h"
#include "record/json.h"

#include <boost/json/error.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/src.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

using namespace corvane::record;

void check(bool condition) {
  if (!condition) std::abort();
}

void try_record(const Value& value) {
  if (auto illust = to_illust(value)) {
    check(render(*illust).size() >= 100);
  } else {
    check(illust.error().line == 0 && !illust.error().message.empty());
  }
}

// Objects are strictly ascending by name; every object member is tried as a record.
void walk(const Value& value, int depth) {
  check(depth <= 127);
  if (const Object* object = value.as_object()) {
    const std::string* previous = nullptr;
    for (const auto& [name, member] : *object) {
      check(previous == nullptr || *previous < name);
      check(object->find(name) == &member);
      previous = &name;
      try_record(member);
      walk(member, depth + 1);
    }
  } else if (const Array* array = value.as_array()) {
    for (const Value& element : *array) walk(element, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto result = parse(text);

  boost::json::parse_options options;
  options.max_depth = 1000;
  boost::system::error_code ec;
  boost::json::parse(text, ec, {}, options);

  if (!result) {
    const JsonError& error = result.error();
    check(error.line >= 1 && error.column <= size && !error.message.empty());
    // Boost.JSON takes numbers past the largest double as infinity, and nests deeper.
    if (error.message != "number out of range" && error.message != "recursion limit exceeded") check(ec.failed());
    return 0;
  }
  // Boost.JSON refuses exponents past its own limit, even for numbers that come out as zero.
  check(!ec.failed() || ec == boost::json::error::exponent_overflow);
  try_record(*result);
  walk(*result, 0);
  const Value copy = *result;
  walk(copy, 0);
  return 0;
}
