/*
 * Classifies an answer's status and headers as a refusal, works out the pause that a 429 asks for,
 * and keeps the latest end of such pauses. The two classifiers are pure functions of the head.
 * `SitePause` is the shared state: `pause` moves its end, and `request_at` turns that end into a
 * time to go or a refusal to wait.
 */
#include "page/site_refusal.h"

#include <algorithm>
#include <charconv>

namespace corvane::page {
namespace {

constexpr std::chrono::seconds default_pause{60};
constexpr std::chrono::seconds longest_pause{86'400};

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The media type's essence ("text/html" of "text/html; charset=UTF-8").
bool is_html(std::optional<std::string_view> content_type) {
  return content_type && equals_ignoring_case(trimmed(content_type->substr(0, content_type->find(';'))), "text/html");
}

bool header_is(std::optional<std::string_view> value, std::string_view expected) {
  return value && equals_ignoring_case(trimmed(*value), expected);
}

}  // namespace

bool is_refusal(const AnswerHead& head) {
  if (head.status == 429) return true;
  if (head.status != 403 && head.status != 503) return false;
  // A "challenge" header is enough by itself; the server name counts only together with an HTML
  // body.
  return header_is(head.cf_mitigated, "challenge") ||
         (header_is(head.server, "cloudflare") && is_html(head.content_type));
}

std::optional<std::chrono::seconds> pause_asked(const AnswerHead& head) {
  if (head.status != 429) return std::nullopt;
  if (!head.retry_after) return default_pause;
  const std::string_view text = trimmed(*head.retry_after);
  unsigned long long seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // `from_chars` takes no sign and stops at the first other character, so "-5" and "12 s" get the
  // default pause. This test comes before the range test: an overlong run of digits is consumed
  // whole and so reaches the cap below.
  if (text.empty() || end != text.data() + text.size()) return default_pause;  // a date, or not a number
  if (ec == std::errc::result_out_of_range || seconds > static_cast<unsigned long long>(longest_pause.count()))
    return longest_pause;
  if (ec != std::errc{}) return default_pause;
  return std::chrono::seconds(seconds);
}

void SitePause::pause(Clock::time_point now, Clock::duration length) {
  std::lock_guard lock{mutex_};
  until_ = std::max(until_, now + length);
}

std::optional<SitePause::Clock::time_point> SitePause::request_at(Clock::time_point now) const {
  const auto end = until();
  if (end <= now) return now;
  // A pause that ends exactly `longest_wait_` away is still waited out.
  if (end - now > longest_wait_) return std::nullopt;
  return end;
}

SitePause::Clock::time_point SitePause::until() const {
  std::lock_guard lock{mutex_};
  return until_;
}

}  // namespace corvane::page
