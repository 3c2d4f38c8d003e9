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
// pixiv's error answer with its "unknown error" message: what it says to a session it does not
// accept.
struct UnknownError {};
// Anything else: another status, not JSON, another error answer, a body that is not an object.
struct NoApiRecord {};

using ApiAnswer = std::variant<ApiRecord, ShownOnlyLoggedIn, UnknownError, NoApiRecord>;

// Classifies the answer (`status`, `body` text) to GET ORIGIN/ajax/illust/NUMBER. A record is a
// status 200 object with "error" false and a "body" object whose urls.regular is a string; the
// same with urls.regular null is ShownOnlyLoggedIn. "error" true with a "message" that says
// "unknown error" (in any case), whatever the status, is UnknownError. No I/O; CPU-bound on large bodies.
ApiAnswer read_api_answer(unsigned status, std::string_view body, std::string_view number);

}  // namespace corvane::page
