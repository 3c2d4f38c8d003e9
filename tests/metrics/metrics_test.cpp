// The instruments and the text exposition, byte for byte.
#include "metrics/bot_metrics.h"
#include "metrics/exposition.h"
#include "metrics/instruments.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>
#include <thread>
#include <vector>

namespace corvane::metrics {
namespace {

using namespace std::chrono_literals;
using Type = Exposition::Type;

// Help text and label values are escaped differently: both escape backslashes and newlines, but
// quotes are escaped only in label values, where a bare one would end the value.
TEST(Exposition, WritesFamiliesAndEscapesHelpAndLabelValues) {
  Exposition out;
  out.family("x_total", Type::counter, "A \\ help\nin two lines \"quoted\".");
  // The braces fix the argument's type, so the unsigned, signed and double forms of sample() are
  // each exercised.
  out.sample("x_total", {}, std::uint64_t{7});
  out.sample("x_total", {{"path", "C:\\dir \"a\"\nb"}, {"code", "4000"}}, std::uint64_t{0});
  out.family("y", Type::gauge, "Signed.");
  out.sample("y", {}, std::int64_t{-3});
  out.family("z_seconds", Type::gauge, "Doubles.");
  out.sample("z_seconds", {{"v", "quarter"}}, 0.25);
  out.sample("z_seconds", {{"v", "tenth"}}, 0.1);
  // A whole double is written without a fraction, and 0.1 in its short form rather than with all
  // its binary digits.
  out.sample("z_seconds", {{"v", "whole"}}, 12.0);
  // Infinity and NaN have spellings of their own in the exposition format, +Inf and NaN.
  out.sample("z_seconds", {{"v", "inf"}}, std::numeric_limits<double>::infinity());
  out.sample("z_seconds", {{"v", "nan"}}, std::nan(""));
  EXPECT_EQ(out.text(),
            "# HELP x_total A \\\\ help\\nin two lines \"quoted\".\n"
            "# TYPE x_total counter\n"
            "x_total 7\n"
            "x_total{path=\"C:\\\\dir \\\"a\\\"\\nb\",code=\"4000\"} 0\n"
            "# HELP y Signed.\n"
            "# TYPE y gauge\n"
            "y -3\n"
            "# HELP z_seconds Doubles.\n"
            "# TYPE z_seconds gauge\n"
            "z_seconds{v=\"quarter\"} 0.25\n"
            "z_seconds{v=\"tenth\"} 0.1\n"
            "z_seconds{v=\"whole\"} 12\n"
            "z_seconds{v=\"inf\"} +Inf\n"
            "z_seconds{v=\"nan\"} NaN\n");
}

// Traced: 100 ms and the negative time fall in the 0.1 bucket, which makes 2. 101 ms brings the
// bucket of 1 to 3, and 5 s brings +Inf to 4. The sum is 0.1 + 0.101 + 5 + 0 = 5.201.
TEST(Histogram, BucketsAreCumulativeWithABoundInclusiveAndTheCountIsTheInfBucket) {
  Histogram h{0.1, 1};
  h.observe(100ms);  // on the bound: in its bucket ("le")
  h.observe(101ms);
  h.observe(5s);
  h.observe(-1s);    // a clock step backwards counts as no time
  Exposition out;
  out.histogram("h_seconds", {{"k", "v"}}, h);
  EXPECT_EQ(out.text(),
            "h_seconds_bucket{k=\"v\",le=\"0.1\"} 2\n"
            "h_seconds_bucket{k=\"v\",le=\"1\"} 3\n"
            "h_seconds_bucket{k=\"v\",le=\"+Inf\"} 4\n"
            "h_seconds_sum{k=\"v\"} 5.201\n"
            "h_seconds_count{k=\"v\"} 4\n");
  // A histogram with no observation still writes all its lines, and without labels of its own the
  // buckets carry only `le`.
  Exposition bare;
  bare.histogram("b", {}, Histogram{0.5});
  EXPECT_EQ(bare.text(), "b_bucket{le=\"0.5\"} 0\nb_bucket{le=\"+Inf\"} 0\nb_sum 0\nb_count 0\n");
}

// Four threads make 100,000 rounds each, so a lost update shows as a total below 400,000. Run it
// with the instruments shared and unlocked, as here, or it proves nothing.
TEST(Instruments, CountExactlyUnderConcurrentUpdates) {
  Counter counter;
  Gauge gauge;
  SecondsCounter seconds;
  Histogram histogram{0.001};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 100'000; ++i) {
        counter.add();
        // Up two and down one, a net of one a round, so both directions are under contention.
        gauge.add(2);
        gauge.sub();
        seconds.add(1us);
        // 1 ms lies on the bound of 0.001 and belongs to bucket 0. The sum is 400,000 times 1 ms,
        // or 400 s.
        histogram.observe(1ms);
      }
    });
  // The totals are final only once every thread has been joined.
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter.value(), 400'000u);
  EXPECT_EQ(gauge.value(), 400'000);
  EXPECT_DOUBLE_EQ(seconds.seconds(), 0.4);
  EXPECT_EQ(histogram.bucket(0), 400'000u);
  EXPECT_DOUBLE_EQ(histogram.sum_seconds(), 400.0);
}

// A status maps to its class by its hundreds from 1 to 5. Whatever lies outside, such as 0, 99 or
// 600, is none.
TEST(BotMetrics, StatusClassesAndRateLimitScopes) {
  EXPECT_EQ(status_class(0), StatusClass::none);
  EXPECT_EQ(status_class(99), StatusClass::none);
  EXPECT_EQ(status_class(101), StatusClass::informational);
  EXPECT_EQ(status_class(204), StatusClass::success);
  EXPECT_EQ(status_class(308), StatusClass::redirection);
  EXPECT_EQ(status_class(429), StatusClass::client_error);
  EXPECT_EQ(status_class(599), StatusClass::server_error);
  EXPECT_EQ(status_class(600), StatusClass::none);
  // The first argument decides when it is a known scope, matched with its case. The flag counts
  // only when the text names none: an empty text with the flag set is global, and without it
  // unknown.
  EXPECT_EQ(rate_limit_scope("user", false), RateLimitScope::user);
  EXPECT_EQ(rate_limit_scope("shared", true), RateLimitScope::shared);  // the header names it
  EXPECT_EQ(rate_limit_scope("global", false), RateLimitScope::global);
  EXPECT_EQ(rate_limit_scope("", true), RateLimitScope::global);
  EXPECT_EQ(rate_limit_scope("", false), RateLimitScope::unknown);
  EXPECT_EQ(rate_limit_scope("User", false), RateLimitScope::unknown);
}

// Counts a few events, writes the metrics twice, before and after a latency is known, and checks
// whole lines of the text. Label values that never occurred must be there too, at 0.
TEST(BotMetrics, ASeriesForEveryLabelValueAndTheCountsWhereTheyBelong) {
  BotMetrics m;
  m.count_rest(RestRoute::create_message, 429);
  m.count_rest(RestRoute::typing, 0);
  m.count_close_code(4004);
  // Neither 1000 nor 4015 has a series of its own, so both land in "other", which reads 2 below.
  m.count_close_code(1000);
  m.count_close_code(4015);
  m.rate_limited[RateLimitScope::shared].add();
  m.count_rest(RestRoute::followup, 200);
  m.commands_handled[MessageOutcome::done].add();
  m.count_site(SiteRequest::page, 200);
  m.count_site(SiteRequest::page, 429);
  m.count_site(SiteRequest::api, 503);
  // Status 0 becomes the class "error" for a site request, while for a REST request, as with
  // typing above, it becomes "none".
  m.count_site(SiteRequest::image, 0);
  m.count_site(SiteRequest::image, 304);
  Exposition unmeasured;
  write(m, unmeasured);
  // No heartbeat answered yet: the family, and no sample that would claim a latency of 0.
  EXPECT_NE(unmeasured.text().find("# TYPE corvane_gateway_latency_seconds gauge\n"), std::string::npos);
  // The leading newline and trailing space match only a sample line; the HELP and TYPE lines have
  // the name in their middle.
  EXPECT_EQ(unmeasured.text().find("\ncorvane_gateway_latency_seconds "), std::string::npos);
  m.gateway_latency.set(std::chrono::milliseconds(42));
  Exposition out;
  write(m, out);
  const std::string& text = out.text();
  // Matches a whole line, so that a sample of 1 is not found in one of 10 or 12.
  auto has = [&](const std::string& line) { return text.find("\n" + line + "\n") != std::string::npos; };
  EXPECT_TRUE(has(R"(corvane_rest_requests_total{route="create_message",status_class="4xx"} 1)")) << text;
  EXPECT_TRUE(has(R"(corvane_rest_requests_total{route="typing",status_class="none"} 1)"));
  EXPECT_TRUE(has(R"(corvane_rest_requests_total{route="gateway",status_class="2xx"} 0)"));
  EXPECT_TRUE(has(R"(corvane_gateway_close_codes_total{code="4004"} 1)"));
  EXPECT_TRUE(has(R"(corvane_gateway_close_codes_total{code="4014"} 0)"));
  EXPECT_TRUE(has(R"(corvane_gateway_close_codes_total{code="other"} 2)"));
  EXPECT_TRUE(has(R"(corvane_rest_rate_limited_total{scope="shared"} 1)"));
  EXPECT_TRUE(has(R"(corvane_messages_handled_total{outcome="ended_early"} 0)"));
  // Only a command was counted as done, so the messages' series with the same outcome must stay at
  // 0.
  EXPECT_TRUE(has(R"(corvane_messages_handled_total{outcome="done"} 0)"));
  EXPECT_TRUE(has(R"(corvane_commands_handled_total{outcome="done"} 1)"));
  EXPECT_TRUE(has(R"(corvane_rest_requests_total{route="followup",status_class="2xx"} 1)"));
  EXPECT_TRUE(has(R"(corvane_rest_requests_total{route="edit_response",status_class="2xx"} 0)"));
  EXPECT_TRUE(has(R"(corvane_links_total{outcome="skipped"} 0)"));
  EXPECT_TRUE(has(R"(corvane_downloaded_bytes_total{kind="api"} 0)"));
  EXPECT_TRUE(has(R"(corvane_handling_duration_seconds_bucket{le="+Inf"} 0)"));
  // The version differs from build to build, so only its form is checked: two numbers with a dot,
  // then anything but a quote.
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(\ncorvane_build_info\{version="\d+\.\d+[^"]*"\} 1\n)"))) << text;
  EXPECT_TRUE(has("corvane_gateway_latency_seconds 0.042"));
  EXPECT_TRUE(has(R"(corvane_site_responses_total{kind="page",status_class="2xx"} 1)"));
  EXPECT_TRUE(has(R"(corvane_site_responses_total{kind="page",status_class="4xx"} 1)"));
  EXPECT_TRUE(has(R"(corvane_site_responses_total{kind="api",status_class="5xx"} 1)"));
  EXPECT_TRUE(has(R"(corvane_site_responses_total{kind="image",status_class="error"} 1)"));
  EXPECT_TRUE(has(R"(corvane_site_responses_total{kind="image",status_class="3xx"} 1)"));
  EXPECT_TRUE(has(R"(corvane_site_responses_total{kind="api",status_class="2xx"} 0)"));
  // Three kinds of request, five classes each: a final answer is never 1xx.
  std::size_t site_series = 0;
  // Each step moves one past the match, or find would return the same place forever.
  for (std::size_t at = 0; (at = text.find("\ncorvane_site_responses_total{", at)) != std::string::npos; ++at) ++site_series;
  EXPECT_EQ(site_series, 15u);
  // Each family is introduced once, before its samples.
  std::size_t types = 0;
  for (std::size_t at = 0; (at = text.find("# TYPE ", at)) != std::string::npos; ++at) ++types;
  // Redis is not in use here, so its families are not among the 17. A new family that is written
  // without Redis changes this number.
  EXPECT_EQ(types, 17u);
}

// A process without Redis shows no Redis series, so that no alert reads a 0 as a lost connection.
TEST(BotMetrics, TheRedisSeriesAppearOnceRedisIsInUse) {
  // The same metrics are written before and after the flag is set. The flag alone brings the
  // series in, and the results that never occurred then appear at 0.
  BotMetrics m;
  Exposition alone;
  write(m, alone);
  EXPECT_EQ(alone.text().find("corvane_redis"), std::string::npos);
  m.redis_in_use = true;
  m.redis_up.set(1);
  m.redis_error_replies.add(2);
  m.claim_renewals_failed[ClaimRenewal::taken].add();
  Exposition shared;
  write(m, shared);
  const std::string& text = shared.text();
  auto has = [&](const std::string& line) { return text.find("\n" + line + "\n") != std::string::npos; };
  EXPECT_TRUE(has("# TYPE corvane_redis_up gauge")) << text;
  EXPECT_TRUE(has("corvane_redis_up 1"));
  EXPECT_TRUE(has("corvane_redis_error_replies_total 2"));
  EXPECT_TRUE(has(R"(corvane_redis_claim_renewals_failed_total{result="taken"} 1)"));
  EXPECT_TRUE(has(R"(corvane_redis_claim_renewals_failed_total{result="lapsed"} 0)"));
  EXPECT_TRUE(has(R"(corvane_redis_claim_renewals_failed_total{result="failed"} 0)"));
}

// The constructor raises the gauge. The first finish() lowers it and records the outcome and
// duration; a second finish() and the destructor after it change nothing. A timer destroyed
// without finish() only lowers the gauge.
TEST(HandlingTimer, FinishCountsTheOutcomeAndDurationOnceAndAnAbandonedHandlingOnlyLeavesTheGauge) {
  BotMetrics m;
  {
    HandlingTimer handling{m};
    EXPECT_EQ(m.handlings_in_progress.value(), 1);
    handling.finish(MessageOutcome::done);
    handling.finish(MessageOutcome::ended_early);
    EXPECT_EQ(m.handlings_in_progress.value(), 0);
  }
  EXPECT_EQ(m.handlings_in_progress.value(), 0);
  { HandlingTimer abandoned{m}; }
  EXPECT_EQ(m.handlings_in_progress.value(), 0);
  EXPECT_EQ(m.messages_handled[MessageOutcome::done].value(), 1u);
  EXPECT_EQ(m.messages_handled[MessageOutcome::ended_early].value(), 0u);
  std::uint64_t observed = 0;
  // The index runs to bound_count() inclusive, because the bucket past the last bound holds the
  // longer times. Here bucket(i) is that bucket's own count, not the running total of the
  // exposition, so the sum is the number of observations.
  for (std::size_t i = 0; i <= m.handling_duration.bound_count(); ++i) observed += m.handling_duration.bucket(i);
  EXPECT_EQ(observed, 1u);

  // A command's handling counts as a command, not as a request message.
  HandlingTimer{m, &BotMetrics::commands_handled}.finish(MessageOutcome::ended_early);
  // The member pointer given to the timer chose which counters take the outcome; without one it is
  // messages_handled.
  EXPECT_EQ(m.commands_handled[MessageOutcome::ended_early].value(), 1u);
  EXPECT_EQ(m.messages_handled[MessageOutcome::ended_early].value(), 0u);
}

}  // namespace
}  // namespace corvane::metrics
