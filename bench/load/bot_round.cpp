/*
 * Runs a bot process against fake site, image and Discord servers and measures what a burst of
 * messages or slash commands costs it. A Bench keeps the site and image servers for its whole
 * life, while each round starts its own fake Discord and bot, waits for the login, warms the bot
 * if asked, and takes its baselines just before the burst. Completion is read from the requests
 * the fake Discord recorded, and costs are differences of /proc, rusage and server counters. The
 * posts are checked last, after the figures are taken, so the checking does not add to them.
 */
#include "bot_round.h"
#include "bot_process.h"
#include "e2e/private_network.h"
#include "support/child_process.h"
#include "support/fake_discord.h"
#include "support/http_get.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace corvane::bench {
namespace {

using Clock = std::chrono::steady_clock;
using test::RecordedRequest;
using test::Reply;
using test::discord_address;
using test::image_address;
using test::site_address;

// The address and port are both handed to the bot in CORVANE_HTTP_ADDR and used by the Scraper, so
// the two must stay in step.
constexpr const char* monitor_address = "127.0.0.1";
constexpr std::uint16_t monitor_port = 9464;
// The global rate of the rounds that measure the bot's cost: far above what they send. The
// reference bot's cap on its REST requests, likewise.
constexpr const char* unpaced_rate = "1000000";
constexpr const char* guild_id = "4242";  // every message's channel is one of this guild's

// Covers all threads of this process, and so the fake servers, which run in it, along with the
// round's own polling and scraping.
double own_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Reads the bot's /metrics every scrape_every from its start until its end, as Prometheus would.
class Scraper {
 public:
  Scraper()
      : thread_([this] {
          // The flag is looked at once per turn, so destruction can wait for a request of up to 2
          // s and one pause of scrape_every.
          while (!stop_) {
            const auto answer = test::http_get(monitor_address, monitor_port, "/metrics", 2s);
            // The conditional yields one of the two counters itself, and the increment applies to
            // that one, so each attempt is counted exactly once.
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
  // The thread is declared last because members are initialised in this order: its loop reads the
  // flag and the counters at once, and they must exist by then.
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> scrapes_{0}, failed_{0};
  std::thread thread_;
};

// Builds the text the bot sees: ".p" and then each link after a space, so an empty list of
// artworks leaves a bare ".p".
std::string message_json(const Message& m) {
  std::string content = ".p";
  for (long a : m.artworks) content += " https://www.pixiv.net/artworks/" + std::to_string(a);
  return R"({"id":")" + std::to_string(m.id) + R"(","channel_id":")" + std::to_string(m.channel) +
         R"(","guild_id":")" + guild_id + R"(","type":0,"content":")" + content +
         R"(","author":{"id":"5","username":"u","discriminator":"0","avatar":null},"timestamp":"2027-01-01T00:00:00.000000+00:00"})";
}

// The guild of the round's channels, as GUILD_CREATE brings it: a bot caches channels from it.
std::string guild_json(const std::vector<Message>& messages) {
  std::string channels;
  // One channel per message, with a comma before each but the first. The bot thus learns of every
  // channel before a message arrives in it.
  for (const auto& m : messages)
    channels += (channels.empty() ? "" : ",") +
                (R"({"id":")" + std::to_string(m.channel) + R"(","type":0,"guild_id":")" + guild_id + R"(","name":"c)" +
                 std::to_string(m.channel) + R"(","position":0,"permission_overwrites":[],"nsfw":false})");
  return R"({"id":")" + std::string(guild_id) +
         R"(","name":"load","unavailable":false,"owner_id":"5","member_count":2,"roles":[],"emojis":[],)"
         R"("stickers":[],"members":[],"threads":[],"channels":[)" + channels + "]}";
}

// The interaction token of the command made from message `m`.
std::string token_of(const Message& m) { return "bench-" + std::to_string(m.id); }

// The slash command /pixiv with the links of message `m`, in its channel.
std::string command_json(const Message& m) {
  std::string links;
  for (long a : m.artworks) links += (links.empty() ? "" : " ") + ("https://www.pixiv.net/artworks/" + std::to_string(a));
  // The token comes back in the paths of the bot's callback and webhook requests, which is how
  // round() finds the answers to this command. The application id 1 is part of those webhook paths
  // too.
  return R"({"type":2,"id":")" + std::to_string(m.id) + R"(","application_id":"1","channel_id":")" +
         std::to_string(m.channel) + R"(","token":")" + token_of(m) +
         R"(","data":{"id":"5002","type":1,"name":"pixiv","options":[{"type":3,"name":"links","value":")" + links +
         R"("}]}})";
}

// Slides a one-second window over the sorted times, starting it at each request in turn. For 0,
// 0.2, 0.9, 1.0 and 1.1 s the window from 0 holds three, as 1.0 is already outside, and the window
// from 0.2 holds four, the result. `last` does not move back, so the scan is linear, and an empty
// list gives 0.
std::size_t most_in_a_second(const std::vector<test::DiscordRequest>& requests) {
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

// What the requests since `since` carried to the fake: request lines, heads and bodies.
std::size_t bytes_of(const std::vector<test::DiscordRequest>& requests, Clock::time_point since) {
  std::size_t bytes = 0;
  for (const auto& r : requests) {
    if (r.at < since) continue;
    // Counts the request as HTTP/1.1 text: the 12 are two spaces, "HTTP/1.1" and a line end, the 2
    // is the blank line, and the 4 below are a header's ": " and line end. "GET /a" without
    // headers or body makes 3 + 2 + 12 + 2 = 19.
    bytes += r.method.size() + r.target.size() + 12 + r.body.size() + 2;
    for (const auto& [name, value] : r.headers) bytes += name.size() + value.size() + 4;
  }
  return bytes;
}

// Measures the reply as handed to the server, so TLS overhead is not included.
std::size_t reply_bytes(const Reply& reply) {
  std::size_t bytes = 0;
  for (const auto& part : reply.parts) bytes += part.size();
  return bytes;
}

// The newest child of this thread: the bot just started.
pid_t bot_pid() {
  // The kernel lists children by the thread that created them, so this must run on the thread that
  // started the bot. The result is 0 when the list is empty or cannot be read.
  std::ifstream in("/proc/self/task/" + std::to_string(::gettid()) + "/children");
  pid_t pid = 0, newest = 0;
  while (in >> pid) newest = pid;
  return newest;
}

// The REST path prefix the bot uses ("/api/vN"), from its gateway request.
std::string api_prefix(const test::FakeDiscord& discord) {
  for (const auto& r : discord.requests()) {
    // The numbers are the lengths of the two suffixes: "/api/v10/gateway/bot" has 20 characters,
    // and dropping 12 leaves "/api/v10".
    if (r.target.ends_with("/gateway")) return r.target.substr(0, r.target.size() - 8);
    if (r.target.ends_with("/gateway/bot")) return r.target.substr(0, r.target.size() - 12);
  }
  // Used when no gateway request was recorded. Every path round() looks up starts with this
  // prefix, so a wrong one would make all messages look unfinished.
  return "/api/v8";
}

}  // namespace

BotProgram corvane_program(const std::string& path, const std::string& bundle) {
  // SSL_CERT_FILE makes the bot accept the certificates of the fakes. The `true` marks the program
  // as corvane, which makes round() pass it the CORVANE_ settings.
  return {"corvane", {path}, {"SSL_CERT_FILE=" + bundle}, true, PostForm::either_version, {}};
}

// Starts the two servers that outlive the rounds. Their handlers add each reply's size to a
// running total, from which round() takes differences, and the handshake delay applies to both
// servers.
Bench::Bench(const test::TestPki& pki, BotProgram corvane, Workload workload, std::chrono::milliseconds handshake_delay)
    : pki_(pki), corvane_(std::move(corvane)), workload_(std::move(workload)) {
  const test::TlsFiles tls{pki_.cert_file, pki_.key_file};
  site_ = std::make_unique<test::HttpServer>(
      [this](const RecordedRequest& r) {
        Reply reply = workload_.site(r);
        site_bytes_ += reply_bytes(reply);
        return reply;
      },
      tls, site_address, 443);
  images_ = std::make_unique<test::HttpServer>(
      [this, image = std::string(image_bytes, '\x89')](const RecordedRequest&) {
        Reply reply = full_response("image/png", image);
        image_bytes_sent_ += reply_bytes(reply);
        return reply;
      },
      tls, image_address, 443);
  site_->delay_handshakes(handshake_delay);
  images_->delay_handshakes(handshake_delay);
}

Bench::~Bench() = default;

RoundResult Bench::round(int count) { return round(count, RoundOptions{}); }

// The order of the steps carries the meaning of the figures: start and login, guild, idle
// readings, optional warm-up, baselines, burst, final readings, and then the checks of the posts.
// Moving work across the baselines changes what is being measured.
RoundResult Bench::round(int count, RoundOptions options) {
  const BotProgram& program = options.program ? *options.program : corvane_;
  const bool monitored = options.monitored;
  RoundResult result;
  result.messages = count;
  std::vector<Message> messages;
  for (int m = 0; m < count; ++m) {
    // Each message takes one id for itself, one for its channel and one per link, all from the
    // counter. Since no two messages share a channel, a post can be assigned to its message by
    // path alone.
    Message message{next_id_++, next_id_++, {}};
    for (int l = 0; l < links_per_message; ++l) message.artworks.push_back(next_id_++);
    messages.push_back(std::move(message));
  }
  // The warm-up message. It is made even when no warm-up is asked for, as its channel is listed in
  // the guild either way.
  const Message first{next_id_++, next_id_++, {next_id_++, next_id_++, next_id_++}};

  // Threads started from here on (the fake Discord's) inherit the fakes' cores.
  if (options.placement) pin_this_process(options.placement->fakes);
  test::FakeDiscord discord(test::on_discords_hosts(discord_address, pki_.cert_file, pki_.key_file));
  std::vector<std::string> env = program.env;
  if (program.corvane) {
    // A paced round leaves the variable out, so that the bot keeps its own default rate.
    if (!options.paced) env.push_back(std::string("CORVANE_GLOBAL_RATE=") + unpaced_rate);
    if (monitored) env.push_back("CORVANE_HTTP_ADDR=" + std::string(monitor_address) + ":" + std::to_string(monitor_port));
    if (options.commands) env.push_back("CORVANE_COMMANDS=1");
    if (options.pages > 1) env.push_back("CORVANE_PAGES=" + std::to_string(options.pages));
  } else {
    env.push_back(std::string("PEER_GLOBAL_RPS=") + unpaced_rate);
  }
  std::vector<std::string> argv = program.argv;
  argv.push_back("load-bench-token");
  std::optional<test::ChildProcess> started;
  if (options.placement) {
    // A child process inherits the affinity of the thread that starts it, so the pin needs to hold
    // just around the start, and the guard lifts it at the end of this block.
    const PinnedCallingThread pinned(options.placement->bot);
    started.emplace(std::move(argv), std::move(env));
  } else {
    started.emplace(std::move(argv), std::move(env));
  }
  test::ChildProcess& bot = *started;
  if (options.placement) pin_this_process(options.placement->fakes);  // the child's readers too
  std::optional<Scraper> scraper;
  const bool identified = discord.wait_until(
      [&] {
        for (const auto& frame : discord.received())
          if (frame.op() == 2) return true;
        return false;
      },
      20s);
  if (!identified) {
    std::fprintf(stderr, "%s did not log in: %s\n", program.name.c_str(), bot.err().c_str());
    std::exit(1);
  }
  const pid_t pid = bot_pid();
  // Read from the kernel, not from the options, so the result shows the cores the bot was really
  // allowed.
  result.bot_cores = status_text(pid, "Cpus_allowed_list");
  std::vector<Message> guild = messages;
  guild.push_back(first);
  discord.dispatch("GUILD_CREATE", guild_json(guild));
  // A program without a ready line is not waited for here; the login above and the pause below
  // have to do.
  if (!program.ready_line.empty() &&
      !bot.wait_for([&](const std::string& out, const std::string&) { return out.find(program.ready_line) != std::string::npos; },
                    20s)) {
    std::fprintf(stderr, "%s did not say it was ready: %s\n", program.name.c_str(), bot.err().c_str());
    std::exit(1);
  }
  // Started ahead of the idle readings, so in a monitored round these include the cost of being
  // scraped.
  if (monitored) scraper.emplace();
  std::this_thread::sleep_for(1s);
  result.idle_mb = status_mb(pid, "VmRSS");
  result.idle_threads = thread_count(pid);
  // Asked for after the login, by which time the bot has normally fetched its gateway URL and the
  // prefix can be read from that request.
  const std::string api = api_prefix(discord);
  // Handles one message outside the measure, so that first connections and handshakes are paid for
  // before the baselines. If it does not finish within 30 s the round goes on but is marked
  // incomplete.
  if (options.warm) {
    result.warm = true;
    discord.dispatch("MESSAGE_CREATE", message_json(first));
    const std::string patched = api + "/channels/" + std::to_string(first.channel) + "/messages/" +
                                std::to_string(first.id);
    if (!discord.wait_until([&] { return discord.requests("PATCH", patched).size() >= 2; }, 30s))
      result.complete = false;
  }

  reset_peak(pid);
  const double bot_cpu = cpu_seconds(pid);
  const long long switches = context_switches(pid);
  const double own_cpu = own_cpu_seconds();
  // The servers live as long as the Bench, and their counts run on from earlier rounds, so these
  // starting values must be subtracted.
  const std::size_t site_handshakes = site_->handshakes(), image_handshakes = images_->handshakes();
  const std::size_t site_requests = site_->requests().size(), image_requests = images_->requests().size();
  const std::size_t site_bytes = site_bytes_, image_bytes_sent = image_bytes_sent_;
  const auto start = Clock::now();
  std::vector<Clock::time_point> dispatched;
  for (const auto& m : messages) {
    // Kept at the same index as its message. Each latency is thus measured from that message's own
    // dispatch and not from the start of the burst.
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
  // Looks every 20 ms until all messages are done or 180 s have passed. The pause does not blur
  // the latencies, which use the times at which the fake Discord recorded the requests.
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
      // Messages may finish in another order than they were sent, so the end of the burst is the
      // latest finish and not the last one found.
      last = std::max(last, patches.back().at);
      result.latencies.push_back(std::chrono::duration<double>(patches.back().at - dispatched[i]).count());
    }
  }
  if (options.commands) {
    for (std::size_t i = 0; i < messages.size(); ++i) {
      const auto callbacks = discord.requests(
          "POST", api + "/interactions/" + std::to_string(messages[i].id) + "/" + token_of(messages[i]) + "/callback");
      // A command that got no callback adds no entry, so this list can be shorter than the number
      // of messages.
      if (!callbacks.empty())
        result.deferred_seconds.push_back(std::chrono::duration<double>(callbacks.front().at - dispatched[i]).count());
    }
  }
  result.complete = result.complete && remaining == 0;
  // Ends at the last finished message, not at the time limit. If none finished, `last` is still
  // `start` and this is 0.
  result.wall_seconds = std::chrono::duration<double>(last - start).count();
  result.bot_cpu_seconds = cpu_seconds(pid) - bot_cpu;
  result.context_switches = context_switches(pid) - switches;
  result.fakes_cpu_seconds = own_cpu_seconds() - own_cpu;
  result.peak_mb = status_mb(pid, "VmHWM");
  result.end_threads = thread_count(pid);
  result.site_handshakes = site_->handshakes() - site_handshakes;
  result.image_handshakes = images_->handshakes() - image_handshakes;
  result.site_requests = site_->requests().size() - site_requests;
  result.image_requests = images_->requests().size() - image_requests;
  result.bytes_received = site_bytes_ - site_bytes + (image_bytes_sent_ - image_bytes_sent);
  const auto requests = discord.requests();
  // Takes in every request since the bot started, login and warm-up included, whereas bytes_sent
  // below begins with the burst.
  result.most_in_a_second = most_in_a_second(requests);
  result.bytes_sent = bytes_of(requests, start);

  if (scraper) {
    // The counts are copied out before reset(), which stops and joins the scraping thread while
    // the bot is still alive to answer.
    result.scrapes = scraper->scrapes();
    result.failed_scrapes = scraper->failed();
    scraper.reset();
  }
  std::this_thread::sleep_for(300ms);  // a post sent twice would have arrived by now
  std::size_t read_posts = 0;
  for (const auto& m : messages) {
    const std::string posts = options.commands ? api + "/webhooks/1/" + token_of(m)
                                               : api + "/channels/" + std::to_string(m.channel) + "/messages";
    read_posts += discord.requests("POST", posts).size();
    // With several pages the expected posts are capped at what a work holds: a setting of 10 pages
    // for works of 4 would expect 4.
    if (options.pages > 1)
      check_album_posts(discord, posts, m, std::min(options.pages, pages_per_work), result);
    else
      check_posts(discord, posts, m, workload_.record_keys, program.form, result);
  }
  // A post anywhere else (another channel, a message the round did not send) is a wrong one.
  std::size_t all_posts = 0;
  for (const auto& r : discord.requests())
    if (r.method == "POST" && r.at >= start &&
        (options.commands ? r.target.starts_with(api + "/webhooks/")
                          : r.target.starts_with(api + "/channels/") && r.target.ends_with("/messages")))
      ++all_posts;
  // Posts that none of the lookups above matched are wrong: 12 in all with 10 matched adds 2. The
  // min keeps the unsigned difference from wrapping if more were matched than counted here.
  result.wrong += all_posts - std::min(all_posts, read_posts);
  bot.kill();
  // Undoes the pinning of this process; otherwise the next round would begin confined to the
  // fakes' cores, even one without a placement.
  if (options.placement) pin_this_process(usable_cores());
  return result;
}

}  // namespace corvane::bench
