// What operators see of the real corvane binary in its private network namespace: the HTTP
// endpoints with CORVANE_HTTP_ADDR, systemd's notifications on a datagram socket of the test,
// the exposition checked by Debian's promtool, and a real Prometheus scraping the bot.
#include "artwork_pages.h"
#include "corvane_process.h"
#include "private_network.h"
#include "support/child_process.h"
#include "support/fake_discord.h"
#include "support/http_get.h"
#include "support/http_server.h"
#include "support/notify_socket.h"
#include "support/test_pki.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace corvane::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Registered during static initialisation, before any test runs, and owned by GoogleTest from then
// on. SetUp reads the outcome from PrivateNetwork::problem.
const auto* const environment = ::testing::AddGlobalTestEnvironment(new PrivateNetwork(service_hosts()));

constexpr const char* monitor_address = "127.0.0.1";
// A fixed port, because the address in use test expects it in the error text and Prometheus gets
// it in its configuration.
constexpr std::uint16_t monitor_port = 9464;
constexpr const char* promtool_program = "/usr/bin/promtool";
constexpr const char* prometheus_program = "/usr/bin/prometheus";
const std::string http_setting = "CORVANE_HTTP_ADDR=" + std::string(monitor_address) + ":" + std::to_string(monitor_port);

// The page of artwork 3: two records, so one link makes two posts.
const std::string two_record_page = page_with(R"({"illust":{"9":)" + record_json("90", "https://img.example.net/9.png") +
                                              R"(,"10":)" + record_json("100", "https://img.example.net/10.png") + "}}");

// Waits until `ready` holds, checking every 50 ms; false after `bound`.
bool eventually(const std::function<bool()>& ready, std::chrono::milliseconds bound) {
  // The condition is checked before the clock, so it is tried at least once, even with a bound of
  // zero. The bound does not interrupt a slow check: an HTTP request under way can run past it.
  const auto end = Clock::now() + bound;
  while (!ready()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Runs `command` with `input` on its standard input; its exit status and what it printed.
std::pair<int, std::string> run_with_input(const std::string& command, const std::string& input) {
  // mkdtemp writes the real name over the X's, so this must be a writable array and not a pointer
  // to a literal.
  char dir[] = "/tmp/corvane-e2e-XXXXXX";
  if (!::mkdtemp(dir)) return {-1, "mkdtemp"};
  const std::string in = std::string(dir) + "/in", out = std::string(dir) + "/out";
  // The temporary stream closes at the end of this statement, so the input is on disk before the
  // shell opens it.
  std::ofstream(in, std::ios::binary) << input;
  // The command goes to the shell as it is, which splits it into words. Standard error follows
  // standard output into the same file, so "printed" holds both.
  const int status = std::system((command + " <" + in + " >" + out + " 2>&1").c_str());
  const std::string printed = read_file(out);
  std::filesystem::remove_all(dir);
  // A command ended by a signal, or a shell that could not be started, gives -1, which no normal
  // exit status equals.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, printed};
}

// SetUp starts only the artwork site and the image host. Each test starts Discord and then the bot
// itself, because the tests differ in when READY comes and in the bot's settings.
class Monitoring : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PrivateNetwork::problem.empty()) GTEST_SKIP() << "no private network namespace: " << PrivateNetwork::problem;
    pki_ = make_test_pki({"discord.com", "gateway.discord.gg", "www.pixiv.net", "img.example.net"}, {});
    const TlsFiles tls{pki_.cert_file, pki_.key_file};
    site_ = std::make_unique<HttpServer>(
        [](const RecordedRequest& r) {
          // The other pages are 404, so a request for a wrong page shows up as a skipped link or a
          // changed count.
          if (r.target == "/en/artworks/3") return respond(200, two_record_page);
          return respond(404, "");
        },
        tls, site_address, 443);
    images_ = fake_image_host(pki_);
  }

  // With auto_ready false the bot can connect and identify but gets no READY until the test
  // dispatches it, which makes the time before the session long enough to examine.
  void start_discord(bool auto_ready) {
    auto options = on_discords_hosts(discord_address, pki_.cert_file, pki_.key_file);
    options.auto_ready = auto_ready;
    discord_ = std::make_unique<FakeDiscord>(options);
  }

  void start_bot(std::vector<std::string> env) {
    bot_ = start_corvane(pki_, "tok3n", std::move(env));
  }

  // Empty when no HTTP answer came, for example while the bot is not listening yet.
  std::optional<HttpAnswer> get(const std::string& target) { return http_get(monitor_address, monitor_port, target); }

  unsigned status_of(const std::string& target) {
    auto answer = get(target);
    // 0 stands for no answer, so a poll for 200 treats a bot that is still starting like one that
    // is not ready.
    return answer ? answer->status : 0;
  }

  // The /metrics text once a handled message is counted and no handling is under way.
  std::string metrics_after_one_handling() {
    std::string text;
    // The result is dropped on purpose: after 20 s the last text is returned anyway, and the
    // caller's own checks then fail on it and can print it.
    eventually([&] {
      auto answer = get("/metrics");
      text = answer ? answer->body : "";
      // The newline in front ties the name to the start of a line and the one behind ends the
      // value, so 1 does not match 10. Both lines must be in the same scrape.
      return text.find("\ncorvane_messages_handled_total{outcome=\"done\"} 1\n") != std::string::npos &&
             text.find("\ncorvane_handlings_in_progress 0\n") != std::string::npos;
    }, 20s);
    return text;
  }

  void send_request_message() {
    discord_->dispatch("MESSAGE_CREATE", message_json("90", "68", ".p https://www.pixiv.net/en/artworks/3"));
  }

  // A bot with the endpoints, logged in, after one request message: its /metrics, or "".
  std::string metrics_of_a_bot_that_handled_a_message() {
    start_discord(true);
    start_bot({http_setting});
    // "" tells the caller that the bot never logged in, and the caller prints the bot's errors.
    if (!identified(*discord_)) return "";
    send_request_message();
    return metrics_after_one_handling();
  }

  TestPki pki_;
  std::unique_ptr<FakeDiscord> discord_;
  std::unique_ptr<HttpServer> site_, images_;
  // Declared last and so destroyed first: the bot goes before the servers it talks to.
  std::unique_ptr<ChildProcess> bot_;
};


TEST_F(Monitoring, ReadinessFollowsTheGatewayAndTheMetricsCountOneMessageWithTwoPostsExactly) {
  start_discord(/*auto_ready=*/false);
  // Set before the bot starts, since Discord's gateway announces the interval when a connection
  // opens.
  discord_->heartbeat_interval(200ms);  // heartbeats answered within the test: a latency to show
  start_bot({http_setting});
  // Health does not wait for a session: /healthz answers 200 while READY is still held back and
  // /readyz, below, says 503.
  ASSERT_TRUE(eventually([&] { return status_of("/healthz") == 200; }, 20s)) << bot_->err();
  EXPECT_EQ(get("/healthz")->body, "ok\n");
  ASSERT_TRUE(identified(*discord_)) << bot_->err();
  auto before = get("/readyz");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->status, 503u);
  EXPECT_EQ(before->body, "not ready: 0 of 1 gateway connections in session; connection 0 is connecting\n");

  // The READY that auto_ready held back. From here the connection counts as in session.
  discord_->dispatch("READY", R"({"v":8,"session_id":"s-1","user":{"id":"1","username":"bot"}})");
  ASSERT_TRUE(eventually([&] { return status_of("/readyz") == 200; }, 10s));
  EXPECT_EQ(get("/readyz")->body, "ready\n");

  send_request_message();
  const std::string text = metrics_after_one_handling();
  // Finds the value of one series. The match starts at the newline, so the value begins after the
  // newline, the name and a space: size + 2. "missing" keeps an absent series apart from one that
  // is 0.
  auto line = [&](const std::string& series) -> std::string {
    const auto at = text.find("\n" + series + " ");
    if (at == std::string::npos) return "missing";
    const auto value = at + series.size() + 2;
    return text.substr(value, text.find('\n', value) - value);
  };
  EXPECT_EQ(line(R"(corvane_messages_handled_total{outcome="done"})"), "1") << text;
  // The zeros are expected as text, so a series must be listed before its first event; an absent
  // one would read "missing".
  EXPECT_EQ(line(R"(corvane_messages_handled_total{outcome="ended_early"})"), "0");
  EXPECT_EQ(line(R"(corvane_links_total{outcome="posted"})"), "1");
  EXPECT_EQ(line(R"(corvane_links_total{outcome="skipped"})"), "0");
  // One link with two records: one link posted, but two posts, two image responses and two
  // create_message requests.
  EXPECT_EQ(line(R"(corvane_posts_total{result="sent"})"), "2");
  EXPECT_EQ(line(R"(corvane_posts_total{result="refused"})"), "0");
  EXPECT_EQ(line(R"(corvane_downloaded_bytes_total{kind="page"})"), std::to_string(two_record_page.size()));
  // The image host's bodies are "image " and the path: 13 bytes for /10.png and 12 for /9.png, so
  // 25.
  EXPECT_EQ(line(R"(corvane_downloaded_bytes_total{kind="image"})"),
            std::to_string(std::string("image /10.png").size() + std::string("image /9.png").size()));
  EXPECT_EQ(line(R"(corvane_downloaded_bytes_total{kind="api"})"), "0");
  EXPECT_EQ(line(R"(corvane_site_responses_total{kind="page",status_class="2xx"})"), "1");
  EXPECT_EQ(line(R"(corvane_site_responses_total{kind="image",status_class="2xx"})"), "2");
  EXPECT_EQ(line(R"(corvane_site_responses_total{kind="api",status_class="2xx"})"), "0");
  EXPECT_EQ(line(R"(corvane_site_responses_total{kind="page",status_class="error"})"), "0");
  EXPECT_EQ(line(R"(corvane_build_info{version="0.1"})"), "1");
  EXPECT_EQ(line("corvane_handling_duration_seconds_count"), "1");
  EXPECT_EQ(line(R"(corvane_rest_requests_total{route="gateway",status_class="2xx"})"), "1");
  EXPECT_EQ(line(R"(corvane_rest_requests_total{route="typing",status_class="2xx"})"), "1");
  // The request message is edited twice, once at the start of its handling and once after the
  // posts.
  EXPECT_EQ(line(R"(corvane_rest_requests_total{route="edit_message",status_class="2xx"})"), "2");
  EXPECT_EQ(line(R"(corvane_rest_requests_total{route="create_message",status_class="2xx"})"), "2");
  EXPECT_EQ(line(R"(corvane_rest_requests_total{route="create_message",status_class="4xx"})"), "0");
  EXPECT_EQ(line("corvane_gateway_connections_total"), "1");
  EXPECT_EQ(line("corvane_gateway_identifies_total"), "1");
  EXPECT_EQ(line("corvane_gateway_resumes_total"), "0");
  EXPECT_EQ(line(R"(corvane_gateway_shards{state="in_session"})"), "1");
  EXPECT_EQ(line(R"(corvane_gateway_shards{state="connecting"})"), "0");
  // The amount of memory varies from run to run, so only its presence is checked.
  EXPECT_NE(line("process_resident_memory_bytes"), "missing");
  // The heartbeats' round trips, once one was answered.
  ASSERT_TRUE(eventually([&] {
    auto answer = get("/metrics");
    return answer && answer->body.find("\ncorvane_gateway_latency_seconds ") != std::string::npos;
  }, 10s));
  // Scraped again, because the text above was taken before a latency was sure to be in it.
  const std::string later = get("/metrics")->body;
  // 33 is the length of the searched text: 31 characters of name, the newline before it and the
  // space after it. The number starts right there.
  const auto at = later.find("\ncorvane_gateway_latency_seconds ") + 33;
  const double latency = std::stod(later.substr(at, later.find('\n', at) - at));
  EXPECT_GE(latency, 0.0);
  EXPECT_LT(latency, 10.0);  // seconds, not a count of milliseconds
  EXPECT_EQ(get("/metrics")->header("content-type"), "text/plain; version=0.0.4; charset=utf-8");

  // The operators' endpoints add nothing to the bot's output.
  EXPECT_EQ(bot_->err(), "");
  // Looks for the path of an endpoint this test has polled, so a log line for each request would
  // be found.
  EXPECT_EQ(bot_->out().find("healthz"), std::string::npos);
}

TEST_F(Monitoring, TheExpositionPassesPromtool) {
  // promtool is optional on a machine: without it the test is skipped, not failed.
  if (::access(promtool_program, X_OK) != 0)
    GTEST_SKIP() << promtool_program << " missing (scripts/setup installs prometheus, which brings it)";
  const std::string text = metrics_of_a_bot_that_handled_a_message();
  ASSERT_NE(text, "") << bot_->err();
  // "check metrics" reads the exposition from standard input, so the text needs no server.
  const auto [status, printed] = run_with_input(std::string(promtool_program) + " check metrics", text);
  EXPECT_EQ(status, 0) << printed;
  // Stricter than the exit status alone: any remark promtool prints about a metric fails the test
  // and shows the text.
  EXPECT_EQ(printed, "") << text;
}

TEST_F(Monitoring, APrometheusScrapesTheBotAndReadsACounter) {
  if (::access(prometheus_program, X_OK) != 0)
    GTEST_SKIP() << prometheus_program << " missing (scripts/setup installs prometheus)";
  // The message is handled before Prometheus starts, so the counter already stands at 1 at its
  // first scrape.
  ASSERT_NE(metrics_of_a_bot_that_handled_a_message(), "") << bot_->err();

  char dir[] = "/tmp/corvane-prometheus-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string config = std::string(dir) + "/prometheus.yml";
  // The stream is a temporary and closes here, before Prometheus reads the file. The timeout stays
  // below the interval because Prometheus rejects a longer one.
  std::ofstream(config) << "global:\n  scrape_interval: 500ms\n  scrape_timeout: 400ms\n"
                           "scrape_configs:\n  - job_name: corvane\n    static_configs:\n      - targets: ['"
                        << monitor_address << ':' << monitor_port << "']\n";
  constexpr std::uint16_t prometheus_port = 9090;
  ChildProcess prometheus({prometheus_program, "--config.file=" + config, "--storage.tsdb.path=" + std::string(dir) + "/data",
                           "--web.listen-address=127.0.0.1:" + std::to_string(prometheus_port)});
  // The value of an instant query's one sample ("1"), or "" while there is none.
  auto query = [&](const std::string& encoded) -> std::string {
    auto answer = http_get("127.0.0.1", prometheus_port, "/api/v1/query?query=" + encoded, 5s);
    if (!answer || answer->status != 200) return "";
    const auto at = answer->body.find("\"value\":[");
    if (at == std::string::npos) return "";
    // A sample reads "value":[1700000000.5,"1"]. The search skips the time and stops at the comma
    // and quote; the value starts two characters on and ends at the next quote.
    const auto open = answer->body.find(",\"", at);
    const auto close = answer->body.find('"', open + 2);
    return answer->body.substr(open + 2, close - open - 2);
  };
  // Kept outside the lambdas so that a failure message can show the last value read.
  std::string up, handled;
  // The longer wait covers Prometheus's own start as well as its first scrape. Once "up" is 1, the
  // counter needs less time.
  EXPECT_TRUE(eventually([&] { return (up = query("up%7Bjob%3D%22corvane%22%7D")) == "1"; }, 60s))
      << "up: '" << up << "'\n" << prometheus.err();
  EXPECT_TRUE(eventually([&] {
    return (handled = query("corvane_messages_handled_total%7Boutcome%3D%22done%22%7D")) == "1";
  }, 30s)) << "handled: '" << handled << "'";
  // Stopped before its directory is removed, since its data lies in there.
  prometheus.kill();
  std::filesystem::remove_all(dir);
}

TEST_F(Monitoring, SystemdHearsReadyOnlyAfterReadyAndWatchdogPingsWhileInSessionOrPacing) {
  // Must exist before the bot starts, because the bot is given its path.
  NotifySocket notify;
  ASSERT_TRUE(notify.ok());
  start_discord(/*auto_ready=*/false);
  // WATCHDOG_USEC is in microseconds, so systemd's limit here is one second.
  start_bot({"NOTIFY_SOCKET=" + notify.path(), "WATCHDOG_USEC=1000000"});
  ASSERT_TRUE(identified(*discord_)) << bot_->err();
  auto connecting = notify.until("STATUS=connecting; 0 requests handled; 0 under way", 10s);
  ASSERT_TRUE(connecting);
  // Keeps listening after the first status while READY is still held back. Together with the
  // messages already received, this covers the whole time before the session.
  const auto before_ready = notify.during(1500ms);
  EXPECT_FALSE(any_holds(*connecting, "READY=1"));
  EXPECT_FALSE(any_holds(before_ready, "READY=1"));

  discord_->dispatch("READY", R"({"v":8,"session_id":"s-1","user":{"id":"1","username":"bot"}})");
  auto ready = notify.until("READY=1", 10s);
  ASSERT_TRUE(ready) << bot_->err();
  // The status must be in the same notification as READY=1, not in a later one.
  EXPECT_NE(ready->back().find("STATUS=in session; 0 requests handled; 0 under way"), std::string::npos)
      << ready->back();
  // Three in a row show that the pings repeat; a single one could be a leftover of the start.
  for (int ping = 0; ping < 3; ++ping) EXPECT_TRUE(notify.until("WATCHDOG=1", 5s)) << ping;

  // The connection drops, and after its pause the bot tries to resume, which the fake leaves
  // unanswered: out of session but within its paced reconnect, the pings go on.
  discord_->drop();
  // Reading up to this status first means that the pings counted next come after the drop was
  // noticed.
  auto reconnecting = notify.until("STATUS=connecting", 15s);
  ASSERT_TRUE(reconnecting);
  for (int ping = 0; ping < 3; ++ping) EXPECT_TRUE(notify.until("WATCHDOG=1", 5s)) << ping;
  EXPECT_EQ(bot_->err(), "");
}

TEST_F(Monitoring, AnAddressInUseIsAFatalStartUpErrorThatNamesIt) {
  // Discord is up and would answer, so the empty request list at the end shows that the bot never
  // tried.
  start_discord(true);
  // A failed connect shows that the port is free, so the error below comes from the server started
  // next and not from something left over.
  const int taken = connect_tcp(monitor_address, monitor_port);  // nothing listens yet
  ASSERT_LT(taken, 0);
  HttpServer squatter([](const RecordedRequest&) { return respond(200, ""); }, std::nullopt, monitor_address, monitor_port);
  start_bot({http_setting});
  // The bot must end by itself with status 1, not go on without its endpoints.
  EXPECT_EQ(bot_->wait_exit(20s), 1);
  EXPECT_EQ(bot_->err(),
            "Error: cannot listen on 127.0.0.1:9464 (CORVANE_HTTP_ADDR)\n\nCaused by:\n    Address already in use (os error 98)\n");
  EXPECT_EQ(bot_->out(), "");
  // Not even the gateway lookup was made: the address is claimed before Discord is contacted.
  EXPECT_TRUE(discord_->requests().empty());
}

}  // namespace
}  // namespace corvane::test
