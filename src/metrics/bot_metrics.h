// What the bot counts: every series of its own that /metrics shows, with the labels each takes.
// The folders that do the work count into `bot()`; ops/ writes them out. Names, help texts and
// label values are in bot_metrics.cpp, in the order they are written.
#pragma once

#include "metrics/exposition.h"
#include "metrics/instruments.h"

#include <atomic>
#include <chrono>
#include <cstdint>

namespace corvane::metrics {

enum class MessageOutcome { done, ended_early, count };
enum class LinkOutcome { posted, skipped, failed, count };
enum class PostResult { sent, refused, count };
enum class Download { page, api, image, count };
// What the artwork site (and its image host) is asked for: an artwork page, the artwork API's
// record, an image.
enum class SiteRequest { page, api, image, count };
// Discord's REST requests, grouped by what they do.
enum class RestRoute {
  gateway, typing, edit_message, create_message,
  // The application commands (GET and PUT), and an interaction's answer: the deferred response,
  // the follow-up posts, the edit of the original response.
  commands, interaction_response, followup, edit_response,
  // A channel looked up for the age gate.
  channel,
  count
};
// An answer's status class ("2xx"), or no answer at all.
enum class StatusClass { none, informational, success, redirection, client_error, server_error, count };
enum class RateLimitScope { user, global, shared, unknown, count };
// A renewal of a message claim that did not simply renew it: the lease had run out and the claim
// was taken again, another process held it (the handling is cut), or Redis gave no answer.
enum class ClaimRenewal { lapsed, taken, failed, count };

StatusClass status_class(unsigned status) noexcept;
// X-RateLimit-Scope of a 429; without a known value, the global flag decides, else unknown.
RateLimitScope rate_limit_scope(std::string_view header, bool global) noexcept;

// The close codes Discord's gateway sends (4000 to 4014); any other is counted as "other".
inline constexpr std::uint16_t first_close_code = 4000;
inline constexpr std::size_t close_code_slots = 15;

struct BotMetrics {
  // Request messages (those starting ".p") whose handling ended.
  ByLabel<MessageOutcome> messages_handled;
  // Application commands (the message command and the slash command) whose handling ended.
  ByLabel<MessageOutcome> commands_handled;
  ByLabel<LinkOutcome> links;
  ByLabel<PostResult> posts;
  ByLabel<Download> downloaded_bytes;
  // The artwork site's answers (after redirects), by what was asked and the status class; none:
  // no answer came.
  std::array<ByLabel<StatusClass>, static_cast<std::size_t>(SiteRequest::count)> site_responses;
  // From the message to its handling's last request.
  Histogram handling_duration{0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120};
  Gauge handlings_in_progress;

  Counter gateway_connections;  // opened: TCP, TLS and the WebSocket handshake done
  Counter gateway_identifies;
  Counter gateway_resumes;
  std::array<Counter, close_code_slots + 1> gateway_close_codes;  // the last: any other code
  // From a heartbeat to its ACK, as the shard that heard one last measured it.
  LatestSeconds gateway_latency;

  std::array<ByLabel<StatusClass>, static_cast<std::size_t>(RestRoute::count)> rest_requests;
  ByLabel<RateLimitScope> rate_limited;  // 429 answers
  SecondsCounter rate_limit_wait;
  // (A global REST pacer adds its waits here; a graceful stop adds its own counts.)

  // Written only once the process uses Redis (CORVANE_REDIS_URL).
  std::atomic<bool> redis_in_use{false};
  Gauge redis_up;
  Counter redis_error_replies;  // error replies, and answers the rules cannot take
  ByLabel<ClaimRenewal> claim_renewals_failed;

  void count_close_code(std::uint16_t code) noexcept;
  void count_rest(RestRoute route, unsigned status) noexcept;
  // `status` 0: the request got no answer.
  void count_site(SiteRequest request, unsigned status) noexcept;
};

// The process's one set, counted from its start.
BotMetrics& bot() noexcept;

// Appends every family of `metrics` to `out`.
void write(const BotMetrics& metrics, Exposition& out);

// One request message's handling: under way from its making; finish() counts its outcome and
// duration. A handling dropped unfinished (the runtime stopping) only leaves the gauge.
class HandlingTimer {
 public:
  // `outcomes`: where finish() counts, the request messages' or the commands'.
  explicit HandlingTimer(BotMetrics& metrics = bot(),
                         ByLabel<MessageOutcome> BotMetrics::*outcomes = &BotMetrics::messages_handled) noexcept;
  ~HandlingTimer();
  HandlingTimer(const HandlingTimer&) = delete;
  HandlingTimer& operator=(const HandlingTimer&) = delete;

  void finish(MessageOutcome outcome) noexcept;

 private:
  BotMetrics& metrics_;
  ByLabel<MessageOutcome> BotMetrics::*outcomes_;
  std::chrono::steady_clock::time_point start_;
  bool finished_ = false;
};

}  // namespace corvane::metrics
