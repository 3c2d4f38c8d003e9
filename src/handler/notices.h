// The word in the channel when links of a request showed nothing: one reply per request message,
// one line per such link, with a reason from a fixed set.
#pragma once

#include "discord/model.h"
#include "discord/wire.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::handler {

// Why a link showed nothing, or less than all of its work.
enum class Reason {
  logged_in_only,   // pixiv shows the work only to logged-in visitors
  not_found,        // no record: a deleted work, a wrong number, a page without one
  pixiv_refused,    // a 429 or a bot check
  download_failed,  // an image could not be downloaded (the handling ended there)
  too_large,        // a file stayed over the upload limit
  discord_refused,  // Discord refused a post; its message follows the text
  adults_only,      // an R-18 or R-18G work, asked for outside an age-restricted channel
};

// The reason's fixed text: "not found on pixiv", "Discord refused the post: " (the message then
// follows), and so on.
std::string_view reason_text(Reason reason);

struct LinkNotice {
  std::string link;    // as written, without its `<…>` or `||…||`
  Reason reason;
  std::string detail;  // Discord's message, for discord_refused
};

// Where a handling that ended early stopped.
struct StoppedAt {
  std::optional<std::string> link;  // none: before the first link
  bool links_after = false;         // links came after it, unhandled
};

// The reply's text: "<LINK>: REASON" per link, then for an early end "Stopped at <LINK>; the
// links after it were not handled." (or "Stopped at <LINK>." for the last link, "Stopped before
// the first link." during the set-up). Lines that would take the text past Discord's 2000
// characters (or `room`) give way to "…and N more." Empty when there is nothing to say.
std::string notice_text(const std::vector<LinkNotice>& notices, const std::optional<StoppedAt>& stopped,
                        std::size_t room = discord::max_content_chars);

// A command's answer with those lines after it, within Discord's 2000 characters.
std::string with_notices(std::string answer, const std::vector<LinkNotice>& notices,
                         const std::optional<StoppedAt>& stopped);

// The reply's nonce, apart from every post of the request (repost/post_nonce.h).
std::string notice_nonce(discord::Snowflake message_id);

}  // namespace corvane::handler
