// Load benchmark: the real corvane binary, inside a private network namespace, against the fake
// Discord and a fake artwork site whose pages and images answer after a fixed latency, and whose
// TLS handshakes start after a delay of their own (a path of real round trips). For 1, 50 and 200
// request messages at once (each ".p" with three links, each in its own channel) it prints the
// wall time and its ratio to one message, the median and 95th percentile time from a message's
// dispatch to its last request, the bot's CPU per handled link, its peak resident memory, the
// posts received against those expected, the TLS handshakes the page and image hosts made, and
// the fakes' CPU; and the bot's idle resident memory. The one-message round runs once more on a
// warm bot ("1 warm": one message handled first, not counted), as a user meets a running bot. Two workloads: pages holding the preload element, and today's road (pages
// without it, each artwork's record from the JSON API). These rounds measure the bot's own cost,
// so they lift Discord's global limit on REST requests (CORVANE_GLOBAL_RATE, 50 a second by
// default) out of the way. One more round runs at the default rate and shows the pacing: the most
// requests the fake received in any one second. Needs root (unshare); run it from anywhere:
// bench/load/load_bench [preload|today] [handshake=MS] [bot=PATH] [unpaced] [ROUNDS...]
// (the handshake delay is 100 ms by default; `bot=` runs another build of corvane, for A/B runs;
// `unpaced` leaves out the round at the default rate)
//
// `load_bench monitored [preload|today] [ROUNDS...]` prices the operators' view instead: each
// round runs in pairs, a bot without settings and one with CORVANE_HTTP_ADDR set and a scraper
// reading its /metrics every 100 ms, one after the other, and it prints the bot's CPU per link
// of each and their ratio.
//
// `load_bench commands [ROUNDS...]` sets the slash command beside ".p": for each size, a round of
// ".p" messages and a round of /pixiv commands with the same links (CORVANE_COMMANDS=1), on the
// preload pages; it prints the bot's CPU per link of each, and the time from each command's
// dispatch to its deferred answer at the fake (median, 95th percentile, most; Discord allows 3 s).
//
// `load_bench pages [ROUNDS...]` prices every page: works of 10 pages each (one record a page, the
// page list from the site's JSON API), for each size a round at the default of one page a work and
// one with CORVANE_PAGES=10 (a message of ten files a link); it prints the bot's CPU per posted
// image of each, their ratio, and the peak resident memory of each.
#include "e2e/private_network.h"
#include "support/child_process.h"
#include "support/fake_discord.h"
#include "support/http_get.h"
#include "support/http_server.h"
#include "support/test_pki.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace corvane::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::RecordedRequest;
using test::Reply;

using test::discord_address;
using test::image_address;
using test::site_address;
constexpr const char* system_bundle = "/etc/ssl/certs/ca-certificates.crt";

constexpr auto latency = 50ms;            // added to every page and image answer
// Before every TLS handshake of the page and image hosts: about two round trips of a real path.
std::chrono::milliseconds handshake_delay = 100ms;
std::string bot_path = CORVANE_BOT_PATH;
constexpr std::size_t page_bytes = 108'000;
constexpr std::size_t image_bytes = 256 * 1024;
constexpr int links_per_message = 3;
constexpr int records_per_page = 2;
constexpr int single_message_repeats = 5;  // the one-message round, run alone this many times
constexpr const char* monitor_address = "127.0.0.1";
constexpr std::uint16_t monitor_port = 9464;
constexpr auto scrape_every = 100ms;
constexpr int monitored_pairs = 5;  // pairs of rounds per size in the monitored comparison
// The global rate of the rounds that measure the bot's cost: far above what they send.
constexpr const char* unpaced_rate = "1000000";
constexpr int paced_messages = 50;  // the round at the default rate
constexpr unsigned pages_per_work = 10;  // the multi-page workload's works

// ---------------------------------------------------------------------------------------------
// What the fakes serve

std::string attribute_escaped(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\'')
      out += "&#39;";
    else if (c == '&')
      out += "&amp;";
    else
      out += c;
  }
  return out;
}

std::string record_json(const std::string& key, std::size_t padding, unsigned pages = 1) {
  return R"({"id":")" + key + R"(","title":"t )" + key + R"(","pageCount":)" + std::to_string(pages) +
         R"(,"description":")" + std::string(padding, 'd') +
         R"(","urls":{"mini":"m","thumb":"t","small":"s","regular":"https://img.example.net/img/)" +
         key + R"(.png","original":"o"}})";
}

// The keys of the records on artwork `id`'s page: the posts' file names without ".png".
std::vector<std::string> preload_record_keys(long id) {
  std::vector<std::string> keys;
  for (int r = 0; r < records_per_page; ++r) keys.push_back(std::to_string(id) + "_" + std::to_string(r));
  return keys;
}

// An artwork page of about page_bytes: the preload element (the records carry a long
// description, as real ones carry their texts) among script and markup. With `pages`, one record
// keyed by the artwork's number, of that many pages.
std::string artwork_page(long id, unsigned pages = 0) {
  std::string preload = R"({"timestamp":"2024-01-01T00:00:00+09:00","illust":{)";
  bool first = true;
  const auto keys = pages ? std::vector<std::string>{std::to_string(id)} : preload_record_keys(id);
  for (const auto& key : keys) {
    if (!first) preload += ',';
    first = false;
    preload += '"' + key + "\":" + record_json(key, 24'000, pages ? pages : 1);
  }
  preload += "}}";
  std::string page = "<!DOCTYPE html><html lang=\"ja\"><head><meta charset=\"utf-8\"><title>artwork " +
                     std::to_string(id) + "</title><script>";
  while (page.size() < page_bytes / 3) page += "window.dataLayer=window.dataLayer||[];function f(a,b){return a+b;}\n";
  page += "</script><meta name=\"preload-data\" id=\"meta-preload-data\" content='" +
          attribute_escaped(preload) + "'></head><body><div id=\"root\">";
  while (page.size() < page_bytes) page += "<div class=\"sc-1\"><a href=\"/users/1\">u</a><span>text</span></div>";
  page += "</div></body></html>";
  return page;
}

// One way the artwork site answers, and the keys of the records it gives for an artwork.
struct Workload {
  std::string name;
  std::function<Reply(const RecordedRequest&)> site;
  std::function<std::vector<std::string>(long)> record_keys;
};

Reply after_latency(std::string response) { return Reply{{"", std::move(response)}, latency}; }

Reply full_response(const std::string& type, std::string body) {
  return after_latency(test::status_line(200, {{"content-type", type},
                                               {"content-length", std::to_string(body.size())}}) +
                       "\r\n" + std::move(body));
}

long artwork_id(const std::string& target) {
  const auto slash = target.rfind('/');
  return std::atol(target.c_str() + slash + 1);
}

Reply not_found() { return after_latency(test::status_line(404, {{"content-length", "0"}}) + "\r\n"); }

Workload preload_pages() {
  return {"pages of " + std::to_string(page_bytes / 1000) + " KB with the preload element, " +
              std::to_string(records_per_page) + " records each",
          [](const RecordedRequest& r) {
            if (r.target.starts_with("/artworks/"))
              return full_response("text/html; charset=UTF-8", artwork_page(artwork_id(r.target)));
            return not_found();
          },
          preload_record_keys};
}

// Works of pages_per_work pages: a page with one record each, and its page list from the JSON API.
Workload multi_page_works() {
  return {"works of " + std::to_string(pages_per_work) + " pages, a page of " + std::to_string(page_bytes / 1000) +
              " KB with one record each, the page list from the JSON API",
          [](const RecordedRequest& r) {
            if (r.target.starts_with("/ajax/illust/") && r.target.ends_with("/pages")) {
              const long id = std::atol(r.target.c_str() + 13);
              std::string list;
              for (unsigned n = 0; n < pages_per_work; ++n)
                list += (n ? "," : "") + (R"({"urls":{"thumb_mini":"m","small":"s","regular":"https://img.example.net/img/)" +
                                          std::to_string(id) + "_p" + std::to_string(n) +
                                          R"(.png","original":"o"},"width":1200,"height":1700})");
              return full_response("application/json; charset=utf-8", R"({"error":false,"message":"","body":[)" + list + "]}");
            }
            if (r.target.starts_with("/artworks/"))
              return full_response("text/html; charset=UTF-8", artwork_page(artwork_id(r.target), pages_per_work));
            return not_found();
          },
          [](long id) { return std::vector<std::string>{std::to_string(id)}; }};
}

std::string test_data(const std::string& name) {
  std::ifstream in(std::string(CORVANE_TEST_DATA_DIR) + "/" + name, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "load_bench: cannot read tests/data/%s\n", name.c_str());
    std::exit(1);
  }
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
}

// Today's road: every artwork page lacks the preload element, so the bot asks the JSON API. The
// page is the realistic fixture (about 100 KB of markup and script, its preload JSON escaped with
// "&quot;") with every copy of the preload id renamed; the API answers each artwork with the
// public record of tests/data/api, renumbered, its images on the image fake. One record per
// artwork, keyed by its number.
Workload api_records() {
  std::string page = test_data("pages/realistic.html");
  replace_all(page, "meta-preload-data", "meta-preload-gone");
  std::string record = test_data("api/public.json");
  replace_all(record, "https://i.pximg.net/", "https://img.example.net/");
  return {"today's road: pages of " + std::to_string(page.size() / 1000) +
              " KB without the preload element, each artwork's record from the JSON API",
          [page = std::move(page), record = std::move(record)](const RecordedRequest& r) {
            if (r.target.starts_with("/artworks/")) return full_response("text/html; charset=UTF-8", page);
            if (r.target.starts_with("/ajax/illust/")) {
              std::string answer = record;
              replace_all(answer, "114245433", std::to_string(artwork_id(r.target)));
              return full_response("application/json; charset=utf-8", std::move(answer));
            }
            return not_found();
          },
          [](long id) { return std::vector<std::string>{std::to_string(id)}; }};
}

// ---------------------------------------------------------------------------------------------
// The bot's process, from /proc

struct ProcessStat {
  double cpu_seconds = 0;
};

double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  unsigned long utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stoul(field);
    if (i == 15) {
      stime = std::stoul(field);
      break;
    }
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A "VmRSS"-style line of /proc/PID/status, in MB.
double status_mb(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(name + ":")) return std::atof(line.c_str() + name.size() + 1) / 1024.0;
  return 0;
}

void reset_peak(pid_t pid) { std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5"; }

double own_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// ---------------------------------------------------------------------------------------------
// One bot, from login to kill

struct Message {
  long id;
  long channel;
  std::vector<long> artworks;
};

struct RoundResult {
  int messages = 0;
  bool warm = false;  // after one message handled, not counted: the bot's connections are open
  double wall_seconds = 0;
  double bot_cpu_seconds = 0;
  double fakes_cpu_seconds = 0;
  double peak_mb = 0;
  double idle_mb = 0;
  // From each message's dispatch to its last request (the second PATCH), in seconds.
  std::vector<double> latencies;
  std::size_t site_handshakes = 0, image_handshakes = 0;
  std::size_t posts = 0, expected = 0, duplicates = 0, wrong = 0;
  std::size_t scrapes = 0, failed_scrapes = 0;
  std::size_t most_in_a_second = 0;  // REST requests the fake received in any one second
  bool complete = true;
  std::vector<double> deferred_seconds;  // commands: from the dispatch to the deferred answer
};

// Reads the bot's /metrics every scrape_every from its start until its end, as Prometheus would.
class Scraper {
 public:
  Scraper()
      : thread_([this] {
          while (!stop_) {
            const auto answer = test::http_get(monitor_address, monitor_port, "/metrics", 2s);
            ++(answer && answer->status == 200 ? scrapes_ : failed_);
            std::this_thread::sleep_for(scrape_every);
          }
        }) {}
  ~Scraper() {
    stop_ = true;
    thread_.join();
  }
  std::size_t scrapes() const { return scrapes_; }
  std::size_t failed() const { return failed_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> scrapes_{0}, failed_{0};
  std::thread thread_;
};

std::string message_json(const Message& m) {
  std::string content = ".p";
  for (long a : m.artworks) content += " https://www.pixiv.net/artworks/" + std::to_string(a);
  return R"({"id":")" + std::to_string(m.id) + R"(","channel_id":")" + std::to_string(m.channel) +
         R"(","content":")" + content + R"(","author":{"id":"5","username":"u"}})";
}

// The interaction token of the command made from message `m`.
std::string token_of(const Message& m) { return "bench-" + std::to_string(m.id); }

// The slash command /pixiv with the links of message `m`, in its channel.
std::string command_json(const Message& m) {
  std::string links;
  for (long a : m.artworks) links += (links.empty() ? "" : " ") + ("https://www.pixiv.net/artworks/" + std::to_string(a));
  return R"({"type":2,"id":")" + std::to_string(m.id) + R"(","application_id":"1","channel_id":")" +
         std::to_string(m.channel) + R"(","token":")" + token_of(m) +
         R"(","data":{"id":"5002","type":1,"name":"pixiv","options":[{"type":3,"name":"links","value":")" + links +
         R"("}]}})";
}

class Bench {
 public:
  Bench(const test::TestPki& pki, std::string bundle, Workload workload)
      : pki_(pki), bundle_(std::move(bundle)), workload_(std::move(workload)) {
    const test::TlsFiles tls{pki_.cert_file, pki_.key_file};
    site_ = std::make_unique<test::HttpServer>(workload_.site, tls, site_address, 443);
    const std::string image(image_bytes, '\x89');
    images_ = std::make_unique<test::HttpServer>(
        [image](const RecordedRequest&) { return full_response("image/png", image); }, tls,
        image_address, 443);
    site_->delay_handshakes(handshake_delay);
    images_->delay_handshakes(handshake_delay);
  }

  // How a round runs the bot: with its HTTP endpoints and a scraper reading /metrics; at the
  // default global rate rather than with the pacing lifted.
  struct RoundOptions {
    bool monitored = false;
    bool paced = false;
    bool warm = false;      // one message first, waited for and not counted
    bool commands = false;  // /pixiv commands instead of ".p" messages
    unsigned pages = 1;     // CORVANE_PAGES; above 1, every post of a link is one message of its pages
  };

  // `count` messages at once, on a freshly started bot. (Two overloads: g++ 12 refuses a default
  // argument `= {}` of a nested type with member initialisers.)
  RoundResult round(int count) { return round(count, RoundOptions{}); }
  RoundResult round(int count, RoundOptions options) {
    const bool monitored = options.monitored;
    RoundResult result;
    result.messages = count;
    test::FakeDiscord discord(test::on_discords_hosts(discord_address, pki_.cert_file, pki_.key_file));
    std::vector<std::string> env{"SSL_CERT_FILE=" + bundle_};
    if (!options.paced) env.push_back(std::string("CORVANE_GLOBAL_RATE=") + unpaced_rate);
    if (monitored) env.push_back("CORVANE_HTTP_ADDR=" + std::string(monitor_address) + ":" + std::to_string(monitor_port));
    if (options.commands) env.push_back("CORVANE_COMMANDS=1");
    if (options.pages > 1) env.push_back("CORVANE_PAGES=" + std::to_string(options.pages));
    test::ChildProcess bot({bot_path, "load-bench-token"}, std::move(env));
    std::optional<Scraper> scraper;
    const bool logged_in = discord.wait_until(
        [&] {
          for (const auto& frame : discord.received())
            if (frame.op() == 2) return true;
          return false;
        },
        20s);
    if (!logged_in) {
      std::fprintf(stderr, "the bot did not log in: %s\n", bot.err().c_str());
      std::exit(1);
    }
    const pid_t pid = bot_pid();
    if (monitored) scraper.emplace();
    std::this_thread::sleep_for(1s);
    result.idle_mb = status_mb(pid, "VmRSS");
    const std::string api = api_prefix(discord);
    if (options.warm) {
      result.warm = true;
      const Message first{next_id_++, next_id_++, {next_id_++, next_id_++, next_id_++}};
      discord.dispatch("MESSAGE_CREATE", message_json(first));
      const std::string patched = api + "/channels/" + std::to_string(first.channel) + "/messages/" +
                                  std::to_string(first.id);
      if (!discord.wait_until([&] { return discord.requests("PATCH", patched).size() >= 2; }, 30s))
        result.complete = false;
    }

    std::vector<Message> messages;
    for (int m = 0; m < count; ++m) {
      Message message{next_id_++, next_id_++, {}};
      for (int l = 0; l < links_per_message; ++l) message.artworks.push_back(next_id_++);
      messages.push_back(std::move(message));
    }
    reset_peak(pid);
    const double bot_cpu = cpu_seconds(pid);
    const double own_cpu = own_cpu_seconds();
    const std::size_t site_handshakes = site_->handshakes(), image_handshakes = images_->handshakes();
    const auto start = Clock::now();
    std::vector<Clock::time_point> dispatched;
    for (const auto& m : messages) {
      dispatched.push_back(Clock::now());
      if (options.commands)
        discord.dispatch("INTERACTION_CREATE", command_json(m));
      else
        discord.dispatch("MESSAGE_CREATE", message_json(m));
    }

    // A message's handling ends with its second PATCH (the previews hidden again), a command's
    // with the edit of its answer; its time is the fake's.
    Clock::time_point last = start;
    std::vector<bool> done(messages.size(), false);
    std::size_t remaining = messages.size();
    const auto give_up = start + 180s;
    while (remaining > 0 && Clock::now() < give_up) {
      std::this_thread::sleep_for(20ms);
      for (std::size_t i = 0; i < messages.size(); ++i) {
        if (done[i]) continue;
        const auto patches =
            options.commands
                ? discord.requests("PATCH", api + "/webhooks/1/" + token_of(messages[i]) + "/messages/@original")
                : discord.requests("PATCH", api + "/channels/" + std::to_string(messages[i].channel) + "/messages/" +
                                                std::to_string(messages[i].id));
        if (patches.size() < (options.commands ? 1u : 2u)) continue;
        done[i] = true;
        --remaining;
        last = std::max(last, patches.back().at);
        result.latencies.push_back(std::chrono::duration<double>(patches.back().at - dispatched[i]).count());
      }
    }
    if (options.commands) {
      for (std::size_t i = 0; i < messages.size(); ++i) {
        const auto callbacks = discord.requests(
            "POST", api + "/interactions/" + std::to_string(messages[i].id) + "/" + token_of(messages[i]) + "/callback");
        if (!callbacks.empty())
          result.deferred_seconds.push_back(std::chrono::duration<double>(callbacks.front().at - dispatched[i]).count());
      }
    }
    result.complete = remaining == 0;
    result.wall_seconds = std::chrono::duration<double>(last - start).count();
    result.most_in_a_second = most_in_a_second(discord.requests());
    result.bot_cpu_seconds = cpu_seconds(pid) - bot_cpu;
    result.fakes_cpu_seconds = own_cpu_seconds() - own_cpu;
    result.peak_mb = status_mb(pid, "VmHWM");
    result.site_handshakes = site_->handshakes() - site_handshakes;
    result.image_handshakes = images_->handshakes() - image_handshakes;

    if (scraper) {
      result.scrapes = scraper->scrapes();
      result.failed_scrapes = scraper->failed();
      scraper.reset();
    }
    std::this_thread::sleep_for(300ms);  // a post sent twice would have arrived by now
    for (const auto& m : messages) {
      const std::string posts = options.commands ? api + "/webhooks/1/" + token_of(m)
                                                 : api + "/channels/" + std::to_string(m.channel) + "/messages";
      if (options.pages > 1)
        check_album_posts(discord, posts, m, std::min(options.pages, pages_per_work), result);
      else
        check_posts(discord, posts, m, workload_.record_keys, result);
    }
    bot.kill();
    return result;
  }

 private:
  static std::size_t most_in_a_second(const std::vector<test::DiscordRequest>& requests) {
    std::vector<Clock::time_point> at;
    for (const auto& r : requests) at.push_back(r.at);
    std::sort(at.begin(), at.end());
    std::size_t most = 0;
    for (std::size_t first = 0, last = 0; first < at.size(); ++first) {
      while (last < at.size() && at[last] < at[first] + 1s) ++last;
      most = std::max(most, last - first);
    }
    return most;
  }

  // The newest child of this process: the bot just started.
  static pid_t bot_pid() {
    std::ifstream in("/proc/self/task/" + std::to_string(::gettid()) + "/children");
    pid_t pid = 0, newest = 0;
    while (in >> pid) newest = pid;
    return newest;
  }

  // The REST path prefix the bot uses ("/api/vN"), from its gateway request.
  static std::string api_prefix(const test::FakeDiscord& discord) {
    for (const auto& r : discord.requests())
      if (r.target.ends_with("/gateway")) return r.target.substr(0, r.target.size() - 8);
    return "/api/v8";
  }

  static void check_posts(const test::FakeDiscord& discord, const std::string& posts_target, const Message& m,
                          const std::function<std::vector<std::string>(long)>& record_keys,
                          RoundResult& result) {
    std::multiset<std::string> expected;
    for (long a : m.artworks)
      for (const auto& key : record_keys(a))
        expected.insert("https://www.pixiv.net/artworks/" + std::to_string(a) + " " + key + ".png");
    result.expected += expected.size();
    std::set<std::string> seen;
    for (const auto& post : discord.requests("POST", posts_target)) {
      ++result.posts;
      const auto name_at = post.body.find("filename=\"");
      // The payload's "content" is the link in angle brackets (other fields may come first).
      const auto link_at = post.body.find("\"content\":\"<");
      if (name_at == std::string::npos || link_at == std::string::npos || post.body.size() < image_bytes) {
        ++result.wrong;
        continue;
      }
      const auto name_end = post.body.find('"', name_at + 10);
      const auto link_end = post.body.find(">\"", link_at + 12);
      const std::string seen_as = post.body.substr(link_at + 12, link_end - link_at - 12) + " " +
                                  post.body.substr(name_at + 10, name_end - name_at - 10);
      if (!expected.count(seen_as))
        ++result.wrong;
      else if (!seen.insert(seen_as).second)
        ++result.duplicates;
    }
  }

  // One message of `pages` files per link, each file an image, each message once.
  static void check_album_posts(const test::FakeDiscord& discord, const std::string& posts_target, const Message& m,
                                unsigned pages, RoundResult& result) {
    result.expected += m.artworks.size() * pages;
    std::set<std::string> nonces;
    for (const auto& post : discord.requests("POST", posts_target)) {
      std::size_t files = 0;
      for (auto at = post.body.find("filename=\""); at != std::string::npos; at = post.body.find("filename=\"", at + 1))
        ++files;
      const auto nonce_at = post.body.find("\"nonce\":\"");
      const std::string nonce =
          nonce_at == std::string::npos ? "" : post.body.substr(nonce_at + 9, post.body.find('"', nonce_at + 9) - nonce_at - 9);
      if (files != pages || post.body.size() < pages * image_bytes || nonce.empty()) ++result.wrong;
      if (!nonces.insert(nonce).second) ++result.duplicates;
      result.posts += files;
    }
  }

  const test::TestPki& pki_;
  std::string bundle_;
  Workload workload_;
  std::unique_ptr<test::HttpServer> site_, images_;
  long next_id_ = 1'000'000;
};

// The `q` quantile of `values` (0.5: the median), by the nearest rank.
double quantile(std::vector<double> values, double q) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

void print(const std::string& workload, const std::vector<RoundResult>& rounds, double single_wall,
           std::size_t single_links_total, double single_cpu_total) {
  std::printf("\nworkload: %s\n", workload.c_str());
  std::printf("%9s %9s %8s %9s %9s %14s %9s %9s %10s %11s %12s %10s\n", "messages", "wall s", "ratio", "p50 ms",
              "p95 ms", "CPU/link ms", "peak MB", "idle MB", "posts", "handshakes", "fakes CPU s", "most/s");
  for (const auto& r : rounds) {
    const double links = static_cast<double>(r.messages * links_per_message);
    const bool single = r.messages == 1 && !r.warm;
    const double wall = single ? single_wall : r.wall_seconds;
    const double cpu_per_link = single ? single_cpu_total * 1e3 / static_cast<double>(single_links_total)
                                       : r.bot_cpu_seconds * 1e3 / links;
    char posts[64];
    std::snprintf(posts, sizeof posts, "%zu/%zu%s%s", r.posts, r.expected, r.duplicates ? " DUP" : "",
                  r.wrong || !r.complete ? " BAD" : "");
    char handshakes[32];
    std::snprintf(handshakes, sizeof handshakes, "%zu+%zu", r.site_handshakes, r.image_handshakes);
    char messages[16];
    std::snprintf(messages, sizeof messages, "%d%s", r.messages, r.warm ? " warm" : "");
    std::printf("%9s %9.3f %8.2f %9.0f %9.0f %14.2f %9.1f %9.1f %10s %11s %12.2f %10zu\n", messages, wall,
                wall / single_wall, quantile(r.latencies, 0.5) * 1e3, quantile(r.latencies, 0.95) * 1e3,
                cpu_per_link, r.peak_mb, r.idle_mb, posts, handshakes, r.fakes_cpu_seconds, r.most_in_a_second);
  }
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

// Pairs of rounds, plain then monitored, for each size: the bot's CPU per link of both.
void compare_monitored(Bench& bench, const std::string& workload, const std::vector<int>& sizes) {
  std::printf("\nworkload: %s; CPU per link in ms, %d pairs a size, plain then with /metrics read every %lld ms\n",
              workload.c_str(), monitored_pairs, static_cast<long long>(scrape_every.count()));
  std::printf("%9s %12s %12s %10s %10s %10s %12s %10s\n", "messages", "plain", "monitored", "ratio", "min ratio",
              "max ratio", "scrapes", "posts");
  for (int size : sizes) {
    std::vector<double> plain, monitored, ratios;
    std::size_t scrapes = 0, failed = 0;
    bool all_posted = true;
    const double links = static_cast<double>(size * links_per_message);
    for (int pair = 0; pair < monitored_pairs; ++pair) {
      const RoundResult a = bench.round(size, {.monitored = false});
      const RoundResult b = bench.round(size, {.monitored = true});
      plain.push_back(a.bot_cpu_seconds * 1e3 / links);
      monitored.push_back(b.bot_cpu_seconds * 1e3 / links);
      ratios.push_back(monitored.back() / plain.back());
      scrapes += b.scrapes;
      failed += b.failed_scrapes;
      all_posted = all_posted && a.posts == a.expected && b.posts == b.expected && !a.wrong && !b.wrong;
    }
    char scraped[32];
    std::snprintf(scraped, sizeof scraped, "%zu/%zu", scrapes, scrapes + failed);
    std::printf("%9d %12.2f %12.2f %10.3f %10.3f %10.3f %12s %10s\n", size, median(plain), median(monitored),
                median(monitored) / median(plain), *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()), scraped, all_posted ? "all" : "BAD");
  }
}

// Per size: a round of ".p" messages, then one of commands with the same links.
void compare_commands(Bench& bench, const std::string& workload, const std::vector<int>& sizes) {
  std::printf("\nworkload: %s; \".p\" messages beside /pixiv commands, %d links each\n", workload.c_str(),
              links_per_message);
  std::printf("%9s %14s %14s %10s %14s %14s %14s %12s\n", "requests", ".p CPU/link", "cmd CPU/link", "ratio",
              "deferred p50", "deferred p95", "deferred max", "posts");
  for (int size : sizes) {
    const RoundResult plain = bench.round(size);
    const RoundResult commands = bench.round(size, {.commands = true});
    const double links = static_cast<double>(size * links_per_message);
    std::vector<double> deferred = commands.deferred_seconds;
    std::sort(deferred.begin(), deferred.end());
    auto at = [&](double share) {
      return deferred.empty() ? 0.0 : deferred[std::min(deferred.size() - 1, static_cast<std::size_t>(share * deferred.size()))];
    };
    const bool all = plain.posts == plain.expected && commands.posts == commands.expected && !plain.wrong &&
                     !commands.wrong && !plain.duplicates && !commands.duplicates && plain.complete && commands.complete &&
                     deferred.size() == static_cast<std::size_t>(size);
    std::printf("%9d %11.2f ms %11.2f ms %10.3f %11.1f ms %11.1f ms %11.1f ms %12s\n", size,
                plain.bot_cpu_seconds * 1e3 / links, commands.bot_cpu_seconds * 1e3 / links,
                commands.bot_cpu_seconds / plain.bot_cpu_seconds, at(0.5) * 1e3, at(0.95) * 1e3,
                deferred.empty() ? 0.0 : deferred.back() * 1e3, all ? "all" : "BAD");
  }
}

// Per size: a round at one page a work, then one at every page (ten files a link), same links.
void compare_pages(Bench& bench, const std::string& workload, const std::vector<int>& sizes) {
  std::printf("\nworkload: %s; one page a work beside CORVANE_PAGES=%u, %d links a message\n", workload.c_str(),
              pages_per_work, links_per_message);
  std::printf("%9s %16s %16s %10s %14s %14s %14s\n", "messages", "1 page CPU/img", "10 pages CPU/img", "ratio",
              "1 page peak", "10 pages peak", "images");
  for (int size : sizes) {
    const RoundResult one = bench.round(size);
    const RoundResult every = bench.round(size, {.pages = pages_per_work});
    const bool all = one.posts == one.expected && every.posts == every.expected && !one.wrong && !every.wrong &&
                     !one.duplicates && !every.duplicates && one.complete && every.complete;
    const double one_cpu = one.bot_cpu_seconds * 1e3 / static_cast<double>(std::max<std::size_t>(one.posts, 1));
    const double every_cpu = every.bot_cpu_seconds * 1e3 / static_cast<double>(std::max<std::size_t>(every.posts, 1));
    char images[48];
    std::snprintf(images, sizeof images, "%zu+%zu%s", one.posts, every.posts, all ? "" : " BAD");
    std::printf("%9d %13.2f ms %13.2f ms %10.3f %11.1f MB %11.1f MB %14s\n", size, one_cpu, every_cpu,
                every_cpu / one_cpu, one.peak_mb, every.peak_mb, images);
  }
}

int run(const std::vector<int>& sizes, const std::string& only, bool monitored, bool commands, bool with_paced_round,
        bool pages) {
  const auto problem = test::enter_private_network(test::service_hosts());
  if (!problem.empty()) {
    std::fprintf(stderr, "load_bench needs a private network namespace (root): %s\n", problem.c_str());
    return 1;
  }
  const auto pki = test::make_test_pki({"discord.com", "gateway.discord.gg", "www.pixiv.net", "img.example.net"}, {});
  // The system's CA bundle with the test CA at its end: the bot loads every certificate of it.
  const std::string bundle = pki.dir + "/system-and-test-ca.pem";
  {
    std::ofstream out(bundle);
    out << std::ifstream(system_bundle).rdbuf() << std::ifstream(pki.ca_file).rdbuf();
  }
  std::printf("corvane load: %s; latency %lld ms per page, API and image answer, %lld ms before each TLS "
              "handshake of the page and image hosts; images of %zu KiB; %d links per message, one channel per "
              "message; CPUs online %ld\n",
              bot_path.c_str(), static_cast<long long>(latency.count()),
              static_cast<long long>(handshake_delay.count()), image_bytes / 1024, links_per_message,
              ::sysconf(_SC_NPROCESSORS_ONLN));

  std::vector<Workload> workloads;
  if (only != "today") workloads.push_back(preload_pages());
  if (only != "preload") workloads.push_back(api_records());
  if (commands) {
    Bench bench(pki, bundle, preload_pages());
    compare_commands(bench, preload_pages().name, sizes);
    return 0;
  }
  if (pages) {
    Bench bench(pki, bundle, multi_page_works());
    compare_pages(bench, multi_page_works().name, sizes);
    return 0;
  }
  for (const Workload& workload : workloads) {
    Bench bench(pki, bundle, workload);
    if (monitored) {
      compare_monitored(bench, workload.name, sizes);
      continue;
    }
    std::vector<RoundResult> rounds;
    double single_wall = 0, single_cpu = 0;
    std::size_t single_links = 0;
    for (int size : sizes) {
      if (size == 1) {
        // Alone, one message is short: the median of a few runs, CPU summed over all of them.
        std::vector<double> walls, latencies;
        RoundResult kept;
        for (int i = 0; i < single_message_repeats; ++i) {
          kept = bench.round(1);
          walls.push_back(kept.wall_seconds);
          latencies.insert(latencies.end(), kept.latencies.begin(), kept.latencies.end());
          single_cpu += kept.bot_cpu_seconds;
          single_links += links_per_message;
        }
        std::sort(walls.begin(), walls.end());
        single_wall = walls[walls.size() / 2];
        kept.latencies = std::move(latencies);
        rounds.push_back(kept);
        // The same message on a bot that has handled one: what a user meets on a running bot.
        RoundResult warm;
        std::vector<double> warm_latencies;
        for (int i = 0; i < single_message_repeats; ++i) {
          warm = bench.round(1, {.warm = true});
          warm_latencies.insert(warm_latencies.end(), warm.latencies.begin(), warm.latencies.end());
        }
        warm.latencies = std::move(warm_latencies);
        rounds.push_back(warm);
      } else {
        rounds.push_back(bench.round(size));
      }
    }
    if (single_wall == 0) single_wall = 1;
    print(workload.name, rounds, single_wall, std::max<std::size_t>(single_links, 1), single_cpu);
  }

  // The same bot at Discord's default global rate: its requests queue for their turns.
  if (!with_paced_round) return 0;
  Bench bench(pki, bundle, workloads.front());
  const RoundResult paced = bench.round(paced_messages, {.paced = true});
  std::printf("\nat the default global rate (%s): %d messages, wall %.3f s, posts %zu/%zu%s, "
              "most REST requests the fake received in any second: %zu\n",
              workloads.front().name.c_str(), paced.messages, paced.wall_seconds, paced.posts, paced.expected,
              paced.duplicates || paced.wrong || !paced.complete ? " BAD" : "", paced.most_in_a_second);
  return 0;
}

}  // namespace
}  // namespace corvane::bench

int main(int argc, char** argv) {
  std::vector<int> sizes;
  std::string only;  // both workloads unless one is named
  bool monitored = false, commands = false, paced = true, pages = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "monitored")
      monitored = true;
    else if (arg == "commands")
      commands = true;
    else if (arg == "pages")
      pages = true;
    else if (arg == "unpaced")
      paced = false;
    else if (arg == "preload" || arg == "today")
      only = arg;
    else if (arg.starts_with("bot="))
      corvane::bench::bot_path = arg.substr(4);
    else if (arg.starts_with("handshake="))
      corvane::bench::handshake_delay = std::chrono::milliseconds(std::atol(arg.c_str() + 10));
    else
      sizes.push_back(std::atoi(argv[i]));
  }
  if (sizes.empty()) sizes = {1, 50, 200};
  return corvane::bench::run(sizes, only, monitored, commands, paced, pages);
}
