/*
 * Builds the reply text for links that showed nothing: a line per notice, then a line on where the
 * handling stopped early. notice_text() measures everything first and leaves lines out only when
 * the whole would not fit. with_notices() calls it with the room that an answer leaves.
 */
#include "handler/notices.h"

#include "handler/age_gate.h"
#include "repost/post_nonce.h"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <utility>

namespace corvane::handler {
namespace {

// notice_text() puts a notice's detail straight after this text, hence the ": " that ends the
// discord_refused row. A reason without a row reads as empty text, so a new enumerator needs a row
// here and a larger array size.
constexpr std::array<std::pair<Reason, std::string_view>, 7> reasons{{
    {Reason::logged_in_only, "shown only to logged-in pixiv users"},
    {Reason::not_found, "not found on pixiv"},
    {Reason::pixiv_refused, "pixiv refused the request; try again later"},
    {Reason::download_failed, "the image could not be downloaded"},
    {Reason::too_large, "the image is larger than Discord accepts"},
    {Reason::discord_refused, "Discord refused the post: "},
    {Reason::adults_only, adults_only_reason},
}};

}  // namespace

std::string_view reason_text(Reason reason) {
  for (const auto& [known, text] : reasons)
    if (known == reason) return text;
  return {};
}

std::string notice_text(const std::vector<LinkNotice>& notices, const std::optional<StoppedAt>& stopped,
                        std::size_t room) {
  std::vector<std::string> lines;
  lines.reserve(notices.size() + 1);
  for (const LinkNotice& notice : notices)
    lines.push_back(fmt::format("<{}>: {}{}", notice.link, reason_text(notice.reason), notice.detail));
  std::string stop;
  if (stopped && !stopped->link)
    stop = "Stopped before the first link.";
  else if (stopped)
    stop = stopped->links_after ? fmt::format("Stopped at <{}>; the links after it were not handled.", *stopped->link)
                                : fmt::format("Stopped at <{}>.", *stopped->link);

  // Bytes are never fewer than characters: a text within 2000 bytes is within Discord's limit.
  constexpr std::size_t more_room = 32;  // "…and N more." and its line break
  // Zero without a stop line; otherwise its bytes and the line break before it.
  const std::size_t stop_room = stop.empty() ? 0 : stop.size() + 1;
  std::size_t whole = stop_room;
  // Each line counts with one line break, though the first has none before it, so `whole` is one
  // byte above the true length.
  for (const std::string& line : lines) whole += line.size() + 1;
  std::string text;
  std::size_t shown = 0;
  for (; shown < lines.size(); ++shown) {
    // Room for the closing lines is held back only when something must be left out. With room
    // 2000, no stop line and 1900 bytes so far, a line of 80 needs 1900 + 80 + 1 + 32 = 2013, so
    // the loop ends before it.
    if (whole > room && text.size() + lines[shown].size() + 1 + more_room + stop_room > room) break;
    if (!text.empty()) text += '\n';
    text += lines[shown];
  }
  auto add_line = [&text](std::string_view line) {
    if (!text.empty()) text += '\n';
    text += line;
  };
  if (shown < lines.size()) add_line(fmt::format("\u2026and {} more.", lines.size() - shown));
  // The stop line is dropped whole, never cut, when it no longer fits.
  if (!stop.empty() && text.size() + stop_room <= room) add_line(stop);
  return text;
}

std::string with_notices(std::string answer, const std::vector<LinkNotice>& notices,
                         const std::optional<StoppedAt>& stopped) {
  // Also guards the unsigned subtraction below: with an answer of 2000 bytes it would wrap round
  // to a huge room.
  if (answer.size() + 1 >= discord::max_content_chars) return answer;
  const std::string text = notice_text(notices, stopped, discord::max_content_chars - answer.size() - 1);
  if (text.empty()) return answer;
  return answer + '\n' + text;
}

std::string notice_nonce(discord::Snowflake message_id) {
  // No link stands at the last index, and no entry key is empty.
  return repost::post_nonce(message_id, std::numeric_limits<std::size_t>::max(), "");
}

}  // namespace corvane::handler
