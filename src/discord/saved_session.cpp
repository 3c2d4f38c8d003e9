/*
 * Turns a session into one line of JSON and back. The encoder writes the members itself in a fixed
 * order. The decoder parses the text, takes each member through small typed lookups that give
 * nothing for a missing or wrongly typed one, and stops at the first problem with a text naming
 * it. It then encodes the value it has built and compares the result with its input, so a change
 * to the encoder's output also changes which texts can be read.
 */
#include "discord/saved_session.h"

#include <boost/json.hpp>

#include <algorithm>
#include <charconv>

namespace corvane::discord {
namespace {

namespace json = boost::json;
using std::chrono::milliseconds;

// The layout of the text; a file of another format is not read.
constexpr std::int64_t format = 1;

// A value with a fraction or exponent parses as a double, and one above the int64 range as another
// kind, so both give nothing, as a negative number does.
std::optional<std::int64_t> whole_number(const json::object& object, std::string_view name) {
  const json::value* value = object.if_contains(name);
  if (value == nullptr) return std::nullopt;
  if (const auto* i = value->if_int64(); i && *i >= 0) return *i;
  return std::nullopt;
}

// The pointer refers into `object` and lasts only as long as it does. An empty string is returned
// as such, leaving the caller to decide whether it will do.
const json::string* text(const json::object& object, std::string_view name) {
  const json::value* value = object.if_contains(name);
  return value ? value->if_string() : nullptr;
}

// from_chars stops at the first character that is no digit, so "12a" is caught by the check on
// `end` and a number too large for the type by `ec`. "007" passes as 7 here; the final comparison
// then refuses it, since encode writes "7".
std::optional<Snowflake> decimal_id(const json::value& value) {
  const json::string* digits = value.if_string();
  if (digits == nullptr || digits->empty()) return std::nullopt;
  Snowflake id = 0;
  auto [end, ec] = std::from_chars(digits->data(), digits->data() + digits->size(), id);
  if (ec != std::errc{} || end != digits->data() + digits->size()) return std::nullopt;
  return id;
}

using Decoded = boost::system::result<SavedSession, std::string>;

Decoded invalid(std::string why) { return Decoded(boost::system::in_place_error, std::move(why)); }

}  // namespace

std::string encode(const SavedSession& session) {
  // Oldest first: the newest ones are kept.
  const std::size_t skipped = session.handled.size() - std::min(session.handled.size(), max_saved_handled);
  json::array handled;
  handled.reserve(session.handled.size() - skipped);
  // With 10,003 ids `skipped` is 3 and the fourth id is the first written; up to 10,000 ids it is
  // 0.
  for (auto id = session.handled.begin() + static_cast<std::ptrdiff_t>(skipped); id != session.handled.end(); ++id)
    handled.emplace_back(std::to_string(*id));
  // Members by hand, not through json::object: the order is part of the format.
  std::string out = R"({"format":)" + std::to_string(format);
  // serialize adds the quotes and escapes what needs it, so a quote or backslash in the value
  // cannot break the line.
  out += R"(,"session_id":)" + json::serialize(json::string(session.session_id));
  out += R"(,"sequence":)" + std::to_string(session.sequence);
  out += R"(,"resume_url":)" + json::serialize(json::string(session.resume_url));
  out += R"(,"api_version":)" + std::to_string(number(session.version));
  // The cast drops what is finer than a millisecond, so a decoded time can be slightly earlier
  // than the one saved.
  out += R"(,"saved_at":)" +
         std::to_string(std::chrono::duration_cast<milliseconds>(session.saved_at.time_since_epoch()).count());
  out += R"(,"handled":)" + json::serialize(handled) + "}\n";
  return out;
}

Decoded decode_saved_session(std::string_view text_form) {
  boost::system::error_code ec;
  // White space around the value is accepted here, so a missing final line feed shows only in the
  // comparison at the end.
  json::value value = json::parse(text_form, ec);
  if (ec) return invalid("not JSON: " + ec.message());
  const json::object* object = value.if_object();
  if (object == nullptr) return invalid("not a JSON object");
  // A missing format is an empty optional, which differs from 1 and is refused too.
  if (whole_number(*object, "format") != format) return invalid("not of format 1");

  SavedSession session;
  const json::string* id = text(*object, "session_id");
  if (id == nullptr || id->empty()) return invalid("no session_id");
  session.session_id = std::string(*id);
  auto sequence = whole_number(*object, "sequence");
  if (!sequence) return invalid("no sequence");
  session.sequence = *sequence;
  const json::string* resume_url = text(*object, "resume_url");
  if (resume_url == nullptr) return invalid("no resume_url");
  session.resume_url = std::string(*resume_url);
  auto version = whole_number(*object, "api_version");
  if (version == number(ApiVersion::v8))
    session.version = ApiVersion::v8;
  else if (version == number(ApiVersion::v10))
    session.version = ApiVersion::v10;
  else
    return invalid("no api_version of 8 or 10");
  auto saved_at = whole_number(*object, "saved_at");
  // Beyond the clock's range (the year 2262) a time is not one that this program wrote.
  constexpr auto latest = std::chrono::duration_cast<milliseconds>(std::chrono::system_clock::duration::max());
  // This must come before the conversion below, which would overflow in a finer clock unit.
  if (!saved_at || *saved_at > latest.count()) return invalid("no saved_at");
  session.saved_at = std::chrono::system_clock::time_point{milliseconds{*saved_at}};
  const json::value* handled = object->if_contains("handled");
  const json::array* ids = handled ? handled->if_array() : nullptr;
  if (ids == nullptr) return invalid("no handled array");
  // Checked before the reserve, so an oversized array costs no further memory and gets an error of
  // its own.
  if (ids->size() > max_saved_handled) return invalid("more handled ids than a save holds");
  session.handled.reserve(ids->size());
  for (const json::value& entry : *ids) {
    auto message = decimal_id(entry);
    if (!message) return invalid("a handled id that is not a decimal string");
    session.handled.push_back(*message);
  }
  // What the writer would not have written (white space, another order, unknown members, escapes
  // it does not use, "007") is not read either: reader and writer agree on every text.
  if (encode(session) != text_form) return invalid("not in the form a save writes");
  return session;
}

}  // namespace corvane::discord
