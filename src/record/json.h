// The preload JSON reader: RFC 8259 with byte-ordered objects and fixed error texts.
#pragma once

#include "record/json_error.h"

#include <boost/system/result.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::record {

class Value;

using Array = std::vector<Value>;

// The members of a JSON object, ordered by name as byte strings, each name once.
class Object {
 public:
  using Member = std::pair<std::string, Value>;
  using const_iterator = std::vector<Member>::const_iterator;

  Object() = default;
  // `members` must already be strictly ascending by name.
  explicit Object(std::vector<Member> members) noexcept;

  const_iterator begin() const noexcept;
  const_iterator end() const noexcept;
  std::size_t size() const noexcept;
  bool empty() const noexcept;

  // The value of the member named `name`, or null when there is none.
  const Value* find(std::string_view name) const noexcept;

 private:
  std::vector<Member> members_;
};

// One JSON value of a parsed document.
class Value {
 public:
  enum class Kind : std::uint8_t { null, boolean, unsigned_integer, signed_integer, floating, string, array, object };

  Value() noexcept : kind_(Kind::null) {}
  explicit Value(bool b) noexcept : kind_(Kind::boolean), b_(b) {}
  explicit Value(std::uint64_t u) noexcept : kind_(Kind::unsigned_integer), u_(u) {}
  explicit Value(std::int64_t i) noexcept : kind_(Kind::signed_integer), i_(i) {}
  explicit Value(double d) noexcept : kind_(Kind::floating), d_(d) {}
  explicit Value(std::string s) noexcept : kind_(Kind::string), s_(std::move(s)) {}
  explicit Value(Array a) noexcept : kind_(Kind::array), a_(std::move(a)) {}
  explicit Value(Object o) noexcept : kind_(Kind::object), o_(std::move(o)) {}

  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  Kind kind() const noexcept { return kind_; }
  bool is_null() const noexcept { return kind_ == Kind::null; }
  bool is_bool() const noexcept { return kind_ == Kind::boolean; }
  bool is_string() const noexcept { return kind_ == Kind::string; }
  bool is_array() const noexcept { return kind_ == Kind::array; }
  bool is_object() const noexcept { return kind_ == Kind::object; }

  // Each accessor returns null when the value holds another kind.
  const bool* as_bool() const noexcept { return kind_ == Kind::boolean ? &b_ : nullptr; }
  const std::uint64_t* as_uint64() const noexcept { return kind_ == Kind::unsigned_integer ? &u_ : nullptr; }
  const std::int64_t* as_int64() const noexcept { return kind_ == Kind::signed_integer ? &i_ : nullptr; }
  const double* as_double() const noexcept { return kind_ == Kind::floating ? &d_ : nullptr; }
  const std::string* as_string() const noexcept { return kind_ == Kind::string ? &s_ : nullptr; }
  const Array* as_array() const noexcept { return kind_ == Kind::array ? &a_ : nullptr; }
  const Object* as_object() const noexcept { return kind_ == Kind::object ? &o_ : nullptr; }

 private:
  void destroy() noexcept;
  void move_from(Value&& other) noexcept;
  void copy_from(const Value& other);

  Kind kind_;
  union {
    bool b_;
    std::uint64_t u_;
    std::int64_t i_;
    double d_;
    std::string s_;
    Array a_;
    Object o_;
  };
};

inline Object::Object(std::vector<Member> members) noexcept : members_(std::move(members)) {}
inline Object::const_iterator Object::begin() const noexcept { return members_.begin(); }
inline Object::const_iterator Object::end() const noexcept { return members_.end(); }
inline std::size_t Object::size() const noexcept { return members_.size(); }
inline bool Object::empty() const noexcept { return members_.empty(); }

// Arrays and objects nest at most this deep.
inline constexpr std::size_t max_nesting = 127;

// Parses exactly one JSON value with optional surrounding white space.
boost::system::result<Value, JsonError> parse(std::string_view text);

}  // namespace corvane::record
