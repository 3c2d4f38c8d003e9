// What a gateway connection leaves behind for the next process: enough to resume its session
// there, and the request messages already handled that a resume may replay. A plain value with
// its own text form, free of I/O.
#pragma once

#include "discord/api_version.h"
#include "discord/model.h"

#include <boost/system/result.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::discord {

struct SavedSession {
  std::string session_id;
  // Discord replays every event after this one on RESUME.
  std::int64_t sequence = 0;
  std::string resume_url;  // where READY asked that the session be resumed; may be empty
  ApiVersion version = ApiVersion::v8;
  std::chrono::system_clock::time_point saved_at;
  // Messages after `sequence` whose handling is over: a replay must not start them again.
  std::vector<Snowflake> handled;

  bool operator==(const SavedSession&) const = default;
};

// How long Discord keeps a dropped session resumable. Its documentation says "a few minutes";
// an older session is not tried, and one that Discord has dropped sooner is refused with an
// invalid session, which costs a connection and nothing else.
inline constexpr std::chrono::minutes resumable_for{5};

// The most handled ids a saved session holds. A replay brings only what came in the last few
// minutes, so the oldest ids beyond it could not come again anyway; the bound keeps a save one that
// the next start reads.
inline constexpr std::size_t max_saved_handled = 10'000;

// One line of JSON, members in a fixed order (milliseconds since the Unix epoch, ids as decimal
// strings, as Discord writes them), ending with a line feed. Of more than max_saved_handled ids,
// the newest ones are written.
std::string encode(const SavedSession& session);

// The value of a text that encode() wrote, byte for byte; an error naming what is wrong for any
// other text (white space, another member order, unknown members, "007" for an id, more handled
// ids than a save writes).
boost::system::result<SavedSession, std::string> decode_saved_session(std::string_view text);

}  // namespace corvane::discord
