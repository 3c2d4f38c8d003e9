// Reading the artwork API's answer: the record of one artwork, when the page has none.
#pragma once

#include "record/json.h"

#include <memory>
#include <string_view>
#include <variant>

namespace corvane::page {

// The user-agent sent to the artwork API, which is reported to refuse clients that send none: a
// current desktop browser's.
inline constexpr std::string_view API_USER_AGENT =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/131.0.0.0 Safari/537.36";

// The record, as a document shaped like the preload JSON: {"illust": {NUMBER: body}}.
struct ApiRecord {
  std::unique_ptr<const record::Value> document;
};
// The work exists but its image addresses are withheld from visitors without a login.
struct ShownOnlyLoggedIn {};
// Anything else: another status, not JSON, an error answer, a body that is not an object.
struct NoApiRecord {};

using ApiAnswer = std::variant<ApiRecord, ShownOnlyLoggedIn, NoApiRecord>;

// Classifies the answer (`status`, `body` text) to GET ORIGIN/ajax/illust/NUMBER. A record is a
// status 200 object with "error" false and a "body" object whose urls.regular is a string; the
// same with urls.regular null is ShownOnlyLoggedIn. No I/O; CPU-bound on large bodies.
ApiAnswer read_api_answer(unsigned status, std::string_view body, std::string_view number);

}  // namespace corvane::page
