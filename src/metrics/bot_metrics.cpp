/*
 * Turns events into counter slots, and the slots into Prometheus text. Status codes, close codes
 * and rate-limit headers are mapped to an index first, so a count is an atomic add with no lock
 * and no lookup by name. Callers count into the one set that bot() returns, and a HandlingTimer
 * brackets a handling to keep the gauge, duration and outcome in step. write() later reads the set
 * and appends it to an Exposition. Label arrays are tied to the enumerations by position alone, so
 * both have to change together.
 */
#include "metrics/bot_metrics.h"

#include <array>
#include <utility>
#include <string>

namespace corvane::metrics {
namespace {

using Type = Exposition::Type;

// The index is the enumerator's value: "ended_early" is at 1 because MessageOutcome::ended_early
// is 1. Swapping two labels would still compile and show each count under the other's name.
constexpr std::array<std::string_view, 2> message_outcomes{"done", "ended_early"};
constexpr std::array<std::string_view, 3> link_outcomes{"posted", "skipped", "failed"};
constexpr std::array<std::string_view, 2> post_results{"sent", "refused"};
constexpr std::array<std::string_view, 3> downloads{"page", "api", "image"};
// write() uses this array's size to index rest_requests, with no static_assert between them: a
// label too many would read past the counters, and one too few would leave a route's counts
// unshown.
constexpr std::array<std::string_view, 9> rest_routes{"gateway",  "typing",  "edit_message", "create_message",
                                                      "commands", "interaction_response", "followup", "edit_response",
                                                      "channel"};
// In StatusClass, none is 0 and the others equal the first digit of the status, so index 4 has to
// be "4xx".
constexpr std::array<std::string_view, 6> status_classes{"none", "1xx", "2xx", "3xx", "4xx", "5xx"};
constexpr std::array<std::string_view, 4> scopes{"user", "global", "shared", "unknown"};
constexpr std::array<std::string_view, 3> claim_renewals{"lapsed", "taken", "failed"};
constexpr std::array<std::string_view, 3> site_requests{"page", "api", "image"};
// The site's classes: a final answer is never 1xx, and "error" reads better there than "none".
constexpr std::array<std::pair<StatusClass, std::string_view>, 5> site_classes{{{StatusClass::success, "2xx"},
                                                                              {StatusClass::redirection, "3xx"},
                                                                              {StatusClass::client_error, "4xx"},
                                                                              {StatusClass::server_error, "5xx"},
                                                                              {StatusClass::none, "error"}}};

// Writes a sample for every enumerator, zeros included, so a series is there before its first
// event and its first increase shows as one.
template <class Enum, std::size_t N>
void write_by_label(Exposition& out, std::string_view name, std::string_view label,
                    const std::array<std::string_view, N>& values, const ByLabel<Enum>& counters) {
  // ByLabel::at() does no bounds check, so a list of the wrong length has to stop the build here.
  // Only the length is checked, not the order.
  static_assert(N == ByLabel<Enum>::size);
  for (std::size_t i = 0; i < N; ++i) out.sample(name, {{label, values[i]}}, counters.at(i).value());
}

}  // namespace

// Integer division gives the class: 404 / 100 is 4, client_error. A status of 0 (no answer) and
// anything else outside 100 to 599 become none, so the result fits a ByLabel<StatusClass> as an
// index.
StatusClass status_class(unsigned status) noexcept {
  if (status < 100 || status > 599) return StatusClass::none;
  return static_cast<StatusClass>(status / 100);
}

// The header is compared exactly, letter case included, and wins over the flag: "shared" with
// `global` set stays shared. An empty or unfamiliar header leaves the choice to the flag.
RateLimitScope rate_limit_scope(std::string_view header, bool global) noexcept {
  if (header == "user") return RateLimitScope::user;
  if (header == "global") return RateLimitScope::global;
  if (header == "shared") return RateLimitScope::shared;
  return global ? RateLimitScope::global : RateLimitScope::unknown;
}

void BotMetrics::count_close_code(std::uint16_t code) noexcept {
  // 4000 lands in slot 0 and 4014 in slot 14; 4015, or a general WebSocket code such as 1000, goes
  // to the extra slot 15. Without the lower bound, a smaller code would turn into an index far
  // outside the array.
  const std::size_t slot = code >= first_close_code && code < first_close_code + close_code_slots
                               ? code - first_close_code
                               : close_code_slots;
  gateway_close_codes[slot].add();
}

// `route` has to name a real route: RestRoute::count would index one past the array.
void BotMetrics::count_rest(RestRoute route, unsigned status) noexcept {
  rest_requests[static_cast<std::size_t>(route)][status_class(status)].add();
}

void BotMetrics::count_site(SiteRequest request, unsigned status) noexcept {
  site_responses[static_cast<std::size_t>(request)][status_class(status)].add();
}

// Built on the first call; C++ guarantees a single construction even when several threads make
// that call at once.
BotMetrics& bot() noexcept {
  static BotMetrics metrics;
  return metrics;
}

// The format wants a family's header first and its samples together, so all series of one family
// are written before the next family() call.
void write(const BotMetrics& m, Exposition& out) {
  out.family("corvane_build_info", Type::gauge, "The running build: always 1, its version in the label.");
  // The type is spelled out because sample() has three numeric overloads, and a plain 1 would be
  // ambiguous among them.
  out.sample("corvane_build_info", {{"version", CORVANE_VERSION}}, std::uint64_t{1});
  out.family("corvane_messages_handled_total", Type::counter,
             "Request messages whose handling ended, by how it ended.");
  write_by_label(out, "corvane_messages_handled_total", "outcome", message_outcomes, m.messages_handled);
  out.family("corvane_commands_handled_total", Type::counter,
             "Application commands (the message command and the slash command) whose handling ended, by how it "
             "ended.");
  write_by_label(out, "corvane_commands_handled_total", "outcome", message_outcomes, m.commands_handled);
  out.family("corvane_links_total", Type::counter,
             "Artwork links of request messages and commands, by outcome: all records posted, skipped with a warning, or "
             "failed (the handling ended there).");
  write_by_label(out, "corvane_links_total", "outcome", link_outcomes, m.links);
  out.family("corvane_posts_total", Type::counter, "Image posts to Discord, by whether Discord accepted them.");
  write_by_label(out, "corvane_posts_total", "result", post_results, m.posts);
  out.family("corvane_downloaded_bytes_total", Type::counter,
             "Body bytes read from the artwork site, by kind: artwork pages, API answers, images.");
  write_by_label(out, "corvane_downloaded_bytes_total", "kind", downloads, m.downloaded_bytes);
  out.family("corvane_site_responses_total", Type::counter,
             "Answers of the artwork site and its image host, after redirects, by what was asked and the status "
             "class (error: no answer).");
  // The slot comes from the enumerator, not from the place in site_classes: "2xx" is first in that
  // list but is read from slot 2. Three kinds with five classes give 15 series.
  for (std::size_t r = 0; r < site_requests.size(); ++r)
    for (const auto& [status, label] : site_classes)
      out.sample("corvane_site_responses_total", {{"kind", site_requests[r]}, {"status_class", label}},
                 m.site_responses[r].at(static_cast<std::size_t>(status)).value());
  out.family("corvane_handling_duration_seconds", Type::histogram,
             "Time from a request message or command to its handling's last request.");
  out.histogram("corvane_handling_duration_seconds", {}, m.handling_duration);
  out.family("corvane_handlings_in_progress", Type::gauge, "Request messages and commands being handled now.");
  out.sample("corvane_handlings_in_progress", {}, m.handlings_in_progress.value());

  out.family("corvane_gateway_connections_total", Type::counter,
             "Gateway connections opened (TCP, TLS and WebSocket handshakes done).");
  out.sample("corvane_gateway_connections_total", {}, m.gateway_connections.value());
  out.family("corvane_gateway_identifies_total", Type::counter, "Identify payloads sent on the gateway.");
  out.sample("corvane_gateway_identifies_total", {}, m.gateway_identifies.value());
  out.family("corvane_gateway_resumes_total", Type::counter, "Resume payloads sent on the gateway.");
  out.sample("corvane_gateway_resumes_total", {}, m.gateway_resumes.value());
  out.family("corvane_gateway_close_codes_total", Type::counter,
             "Close frames received from the gateway, by close code.");
  // Undoes the subtraction in count_close_code(): slot 6 is shown as code 4006. The loop stops
  // before the last slot, which stands for no single code.
  for (std::size_t i = 0; i < close_code_slots; ++i)
    out.sample("corvane_gateway_close_codes_total", {{"code", std::to_string(first_close_code + i)}},
               m.gateway_close_codes[i].value());
  out.sample("corvane_gateway_close_codes_total", {{"code", "other"}}, m.gateway_close_codes[close_code_slots].value());
  out.family("corvane_gateway_latency_seconds", Type::gauge,
             "Time from the latest heartbeat to its acknowledgement, on the shard that heard one last.");
  // Until the first measurement the stored value is -1, so the sample is left out rather than
  // shown as a negative time. set() stores nothing below 0, so a known latency stays known between
  // these two reads.
  if (m.gateway_latency.known()) out.sample("corvane_gateway_latency_seconds", {}, m.gateway_latency.seconds());

  out.family("corvane_rest_requests_total", Type::counter,
             "Requests to Discord's REST API, each attempt once, by route and the answer's status class "
             "(none: no answer).");
  for (std::size_t r = 0; r < rest_routes.size(); ++r)
    for (std::size_t c = 0; c < status_classes.size(); ++c)
      out.sample("corvane_rest_requests_total", {{"route", rest_routes[r]}, {"status_class", status_classes[c]}},
                 m.rest_requests[r].at(c).value());
  out.family("corvane_rest_rate_limited_total", Type::counter,
             "429 answers from Discord's REST API, by the scope Discord named.");
  write_by_label(out, "corvane_rest_rate_limited_total", "scope", scopes, m.rate_limited);
  out.family("corvane_rest_rate_limit_wait_seconds_total", Type::counter,
             "Time REST requests spent waiting for a rate limit to pass before being sent.");
  out.sample("corvane_rest_rate_limit_wait_seconds_total", {}, m.rate_limit_wait.seconds());

  // Families that do not depend on Redis have to stay above this return. Without it, a process
  // that uses no Redis would show corvane_redis_up as 0, which reads as a lost connection.
  if (!m.redis_in_use) return;
  out.family("corvane_redis_up", Type::gauge, "Whether the connection to the shared Redis is up (1) or lost (0).");
  out.sample("corvane_redis_up", {}, m.redis_up.value());
  out.family("corvane_redis_error_replies_total", Type::counter,
             "Error replies from Redis, and answers the shared rules could not take, while connected.");
  out.sample("corvane_redis_error_replies_total", {}, m.redis_error_replies.value());
  out.family("corvane_redis_claim_renewals_failed_total", Type::counter,
             "Renewals of a request message's claim that did not renew it: the lease had lapsed and the claim was "
             "taken again, another process held it and the handling was cut, or no answer came.");
  write_by_label(out, "corvane_redis_claim_renewals_failed_total", "result", claim_renewals, m.claim_renewals_failed);
}

// The gauge goes up here and comes down once, in finish() or in the destructor. The steady clock
// keeps a change of the wall clock out of the duration. `metrics` is held by reference and has to
// outlive the timer.
HandlingTimer::HandlingTimer(BotMetrics& metrics, ByLabel<MessageOutcome> BotMetrics::*outcomes) noexcept
    : metrics_(metrics), outcomes_(outcomes), start_(std::chrono::steady_clock::now()) {
  metrics_.handlings_in_progress.add();
}

HandlingTimer::~HandlingTimer() {
  // After finish() the gauge is already down; lowering it again would leave it one too low for
  // good.
  if (!finished_) metrics_.handlings_in_progress.sub();
}

void HandlingTimer::finish(MessageOutcome outcome) noexcept {
  // The first call decides: a later one, even with another outcome, changes nothing. The flag is a
  // plain bool, so two threads must not call this at once.
  if (finished_) return;
  finished_ = true;
  metrics_.handling_duration.observe(std::chrono::steady_clock::now() - start_);
  (metrics_.*outcomes_)[outcome].add();
  metrics_.handlings_in_progress.sub();
}

}  // namespace corvane::metrics
