/*
 * Converts a parsed JSON value into an Illust, and writes an Illust out as indented text. One
 * template, convert, does the required fields of both record types: Shape gives it the field names
 * and a setter, and the setter for "urls" calls convert again for the nested record. The first
 * error found is handed up unchanged. Members that may be absent are read afterwards in to_illust,
 * where they cannot fail the conversion. The quoting helper serves both the error messages and the
 * rendered text.
 */
#include "record/illust.h"

#include "record/json.h"

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <array>
#include <charconv>

namespace corvane::record {
namespace {

// True for characters written as \u{hex}: Grapheme_Extend, and what is not printable.
bool needs_hex_escape(UChar32 c) {
  // ASCII is settled here, which also keeps the ordinary space as it is: it belongs to the space
  // separators that are escaped below.
  if (c < 0x80) return c < 0x20 || c == 0x7F;
  // A combining mark such as U+0301 would otherwise attach itself to the character before it, even
  // to the opening quote.
  if (u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND)) return true;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return true;
    default:
      return false;
  }
}

// Appends `text` between double quotes with backslash escapes.
void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c;
    // Moves i past one character and makes c negative when the bytes are malformed; start keeps
    // the place where the character began, so it can be copied unchanged.
    U8_NEXT(s, i, length, c);
    switch (c) {
      // Each continue here goes on with the while loop, skipping the code after the switch.
      case '"': out += "\\\""; continue;
      case '\'': out += "\\'"; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      default: break;
    }
    // This test has to come first: a negative c is also below 0x20, so needs_hex_escape would
    // accept it and a meaningless number would be written.
    if (c < 0) {
      out += "\xEF\xBF\xBD";  // a byte that is not UTF-8 shows as U+FFFD
    } else if (needs_hex_escape(c)) {
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(c));
    } else {
      out.append(text.data() + start, static_cast<std::size_t>(i - start));
    }
  }
  out.push_back('"');
}

// A double in plain decimal notation with the shortest digits that read back to it.
std::string plain_decimal(double value) {
  char buf[32];
  // Without a precision, to_chars gives the shortest digits that round-trip; the longest such
  // text, about 24 characters, fits the buffer. The value must be finite, since the code below
  // splits the text at its 'e'.
  const auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(result.ptr - buf));
  const std::size_t e = sci.find('e');
  std::string out;
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c == '-') out.push_back('-');
    else if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // to_chars writes a plus sign before the exponent, but from_chars does not accept one.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  const int point = exponent + 1;  // digits before the decimal point
  const int n = static_cast<int>(digits.size());
  // 0.0015 arrives as 1.5e-03: digits "15", point -2, so two zeros go between "0." and the digits.
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    // 1e+20 has one digit and point 21, so 20 zeros follow it and no decimal point is written.
    out += digits;
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    // 12.5 arrives as 1.25e+01: digits "125" and point 2 split into "12" and "5".
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

// How a conversion error names the value it found.
std::string found(const Value& value) {
  switch (value.kind()) {
    case Value::Kind::null: return "null";
    case Value::Kind::boolean: return *value.as_bool() ? "boolean `true`" : "boolean `false`";
    case Value::Kind::unsigned_integer: return fmt::format("integer `{}`", *value.as_uint64());
    case Value::Kind::signed_integer: return fmt::format("integer `{}`", *value.as_int64());
    case Value::Kind::floating: return fmt::format("floating point `{}`", plain_decimal(*value.as_double()));
    case Value::Kind::string: {
      std::string out = "string ";
      // Escaping keeps a line break in the value from splitting the error message.
      append_quoted(out, *value.as_string());
      return out;
    }
    case Value::Kind::array: return "sequence";
    case Value::Kind::object: return "map";
  }
  return {};
}

JsonError invalid_type(const Value& value, std::string_view expected) {
  return JsonError{fmt::format("invalid type: {}, expected {}", found(value), expected)};
}

using Status = boost::system::result<void, JsonError>;

Status read_text(const Value& value, std::string& field) {
  if (const std::string* s = value.as_string()) {
    field = *s;
    return {};
  }
  return invalid_type(value, "a string");
}

// The members of each record, in field order, and how one is filled.
template <class Record>
struct Shape;

// The position of a name in fields is the index that set receives, and also the element's place
// when the record comes as an array. The two lists must therefore keep the same order.
template <>
struct Shape<Urls> {
  static constexpr std::string_view name = "Urls";
  static constexpr std::array<std::string_view, 5> fields{"mini", "thumb", "small", "regular", "original"};
  static Status set(Urls& urls, std::size_t field, const Value& value) {
    static constexpr std::array<std::string Urls::*, 5> members{&Urls::mini, &Urls::thumb, &Urls::small,
                                                                &Urls::regular, &Urls::original};
    return read_text(value, urls.*members[field]);
  }
};

// Declared ahead of its definition because the setter below calls it for the nested record.
template <class Record>
boost::system::result<Record, JsonError> convert(const Value& value);

template <>
struct Shape<Illust> {
  static constexpr std::string_view name = "Illust";
  static constexpr std::array<std::string_view, 3> fields{"id", "title", "urls"};
  static Status set(Illust& illust, std::size_t field, const Value& value) {
    if (field == 0) return read_text(value, illust.id);
    if (field == 1) return read_text(value, illust.title);
    auto urls = convert<Urls>(value);
    // The nested error carries no path, so "missing field `mini`" does not mention "urls".
    if (!urls) return urls.error();
    illust.urls = std::move(*urls);
    return {};
  }
};

template <class Record>
boost::system::result<Record, JsonError> convert(const Value& value) {
  using S = Shape<Record>;
  constexpr std::size_t count = S::fields.size();
  Record record;
  if (const Object* object = value.as_object()) {
    std::array<bool, count> present{};
    // A wrong type is reported before a missing field: {"title": 5} complains about the integer,
    // not about the absent "id". Names that match no field are skipped.
    for (const auto& [name, member] : *object) {  // ascending byte order of names
      for (std::size_t i = 0; i < count; ++i) {
        if (name != S::fields[i]) continue;
        if (auto status = S::set(record, i, member); !status) return status.error();
        present[i] = true;
        break;
      }
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (!present[i]) return JsonError{fmt::format("missing field `{}`", S::fields[i])};
    }
    return record;
  }
  // A record may also be an array with its values in field order.
  if (const Array* array = value.as_array()) {
    for (std::size_t i = 0; i < count; ++i) {
      // Tested before the element is read, so a short array is never indexed past its end. Two
      // good elements for an Illust give "invalid length 2, expected struct Illust with 3
      // elements".
      if (i == array->size()) {
        return JsonError{fmt::format("invalid length {}, expected struct {} with {} elements", i, S::name, count)};
      }
      if (auto status = S::set(record, i, (*array)[i]); !status) return status.error();
    }
    // Surplus elements are noticed only once the expected ones have converted, so a wrong type
    // among those is reported first.
    if (array->size() > count) {
      return JsonError{fmt::format("invalid length {}, expected fewer elements in array", array->size())};
    }
    return record;
  }
  return invalid_type(value, fmt::format("struct {}", S::name));
}

}  // namespace

boost::system::result<Illust, JsonError> to_illust(const Value& value) {
  auto illust = convert<Illust>(value);
  const Object* object = value.as_object();
  // The array form has no names to look up, so such a record keeps the defaults of the extra
  // members.
  if (!illust || object == nullptr) return illust;
  // The page count is extra: a record without one, or with one that is no whole number, is one
  // page, as before pages were read.
  const Value* count = object->find("pageCount");
  const std::uint64_t* pages = count ? count->as_uint64() : nullptr;
  // A count of 0 is ignored like an absent one.
  if (pages && *pages > 0) illust->page_count = *pages;
  // Only a plain 0 is all ages: any other restriction might be adult, and counts as adult.
  if (const Value* restriction = object->find("xRestrict")) {
    const std::uint64_t* unsigned_value = restriction->as_uint64();
    const std::int64_t* signed_value = restriction->as_int64();
    // Zero is looked for in both integer forms. Anything else, such as 1, null or the string "0",
    // sets the flag; without the member the default stays.
    illust->for_adults = !((unsigned_value != nullptr && *unsigned_value == 0) || (signed_value != nullptr && *signed_value == 0));
  }
  // Likewise the type: a record without one is posted as an illustration's.
  const Value* type = object->find("illustType");
  if (const std::uint64_t* kind = type ? type->as_uint64() : nullptr) illust->illust_type = *kind;
  return illust;
}

// Shows only the id, the title and the five addresses; the page count, the adult flag and the type
// do not appear in this text.
std::string render(const Illust& illust) {
  std::string out = "Illust {\n    id: ";
  append_quoted(out, illust.id);
  out += ",\n    title: ";
  append_quoted(out, illust.title);
  out += ",\n    urls: Urls {";
  const std::pair<std::string_view, const std::string*> urls[] = {
      {"mini", &illust.urls.mini},
      {"thumb", &illust.urls.thumb},
      {"small", &illust.urls.small},
      {"regular", &illust.urls.regular},
      {"original", &illust.urls.original},
  };
  for (const auto& [name, text] : urls) {
    out += "\n        ";
    out += name;
    out += ": ";
    append_quoted(out, *text);
    // The last entry gets a comma too.
    out += ',';
  }
  out += "\n    },\n}";
  return out;
}

}  // namespace corvane::record
