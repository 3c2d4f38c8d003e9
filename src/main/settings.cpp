/*
 * Turns named text values, looked up through a function, into one Settings or the first fatal
 * error found. read_values starts from the defaults in Settings and overwrites only what is set,
 * checking each value by itself and then the shard, process and Redis values against each other.
 * read_settings calls it first, gives its errors the bad-setting status, and goes on to the state
 * folder, trust roots and proxies only when the values are good. Later checks lean on earlier
 * ones, so the order of the blocks matters.
 */
#include "main/settings.h"

#include "handler/site.h"
#include "page/pixiv_session.h"
#include "main/start_checks.h"

#include <fmt/format.h>

#include <charconv>
#include <string_view>

namespace corvane {
namespace {

// Shared by two messages, for a bad URL and for a missing one, so that both show the same form.
constexpr std::string_view redis_form = "redis://[user:password@]host[:port][/db]";

// The whole text must be digits and within both bounds. A sign, a blank or a trailing letter is
// refused, and a number too large for unsigned is an error, not a wrapped value.
std::optional<unsigned> whole_number(std::string_view text, unsigned least, unsigned most) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value < least || value > most) return std::nullopt;
  return value;
}

// Quotes the value in the message, so it must not be used for a setting that may hold a secret.
// The status is left out here; read_settings fills it in.
startup::Fatal invalid(std::string_view name, std::string_view text, std::string cause) {
  return {fmt::format("Invalid {}: \"{}\"", name, text), {std::move(cause)}};
}

// Each value as it reads, and whether they fit together; not yet what they name on the machine.
boost::system::result<Settings, startup::Fatal> read_values(const std::function<const char*(const char*)>& variable) {
  // Folds null and empty into "unset". The view points at the text `variable` returned, without a
  // copy, so that text must outlive the later lookups: `shards` is read again near the end.
  auto value = [&](const char* name) -> std::optional<std::string_view> {
    const char* text = variable(name);
    if (text == nullptr || *text == '\0') return std::nullopt;
    return std::string_view(text);
  };

  Settings settings;
  if (auto text = value("CORVANE_STOP_TIMEOUT")) {
    // Signed, so that "-5" is read as a number and then refused by the range check. 0 is allowed
    // here, unlike in the command timeout.
    long long seconds = -1;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), seconds);
    if (ec != std::errc{} || end != text->data() + text->size() || seconds < 0 ||
        seconds > max_stop_timeout.count())
      return startup::Fatal{fmt::format("Invalid CORVANE_STOP_TIMEOUT: \"{}\"", *text),
                            {fmt::format("expected a whole number of seconds from 0 to {}",
                                         max_stop_timeout.count())}};
    settings.stop_timeout = std::chrono::seconds(seconds);
  }
  // The program's own variable wins over systemd's; an empty one falls through to it.
  // read_settings repeats this choice to name the right variable, so the two must change together.
  if (auto folder = value("CORVANE_STATE_DIR")) {
    settings.state_dir = std::string(*folder);
  } else if (auto folders = value("STATE_DIRECTORY")) {
    // systemd names one folder per StateDirectory= entry, separated by colons.
    settings.state_dir = std::string(folders->substr(0, folders->find(':')));
  }
  if (auto text = value("CORVANE_GLOBAL_RATE")) {
    auto rate = discord::parse_global_rate(*text);
    if (!rate)
      return startup::Fatal{fmt::format("CORVANE_GLOBAL_RATE must be a whole number of requests per second from 1 to {}, not \"{}\"",
                                        discord::max_global_rate, *text),
                            {}};
    settings.global_rate = *rate;
  }
  if (auto text = value("CORVANE_GATEWAY_COMPRESSION")) {
    auto compression = discord::parse_gateway_compression(*text);
    if (!compression) return invalid("CORVANE_GATEWAY_COMPRESSION", *text, "expected payload, zstd-stream or zlib-stream");
    settings.gateway_compression = *compression;
  }
  if (auto text = value("CORVANE_COMMANDS")) {
    // Only the two spellings of "on": a typo must not leave an operator believing the commands
    // are there.
    if (*text != "1" && *text != "true")
      return startup::Fatal{fmt::format("Invalid CORVANE_COMMANDS: \"{}\"", *text),
                            {"expected 1 or true to turn the commands on, or nothing to leave them off"}};
    settings.commands.enabled = true;
  }
  // Read and checked even when the commands are off, so a bad time limit ends the start either
  // way.
  if (auto text = value("CORVANE_COMMAND_TIMEOUT")) {
    long long seconds = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), seconds);
    if (ec != std::errc{} || end != text->data() + text->size() || seconds < 1 ||
        seconds > handler::max_command_time.count())
      return startup::Fatal{fmt::format("Invalid CORVANE_COMMAND_TIMEOUT: \"{}\"", *text),
                            {fmt::format("expected a whole number of seconds from 1 to {}",
                                         handler::max_command_time.count())}};
    settings.commands.time_limit = std::chrono::seconds(seconds);
  }
  if (auto text = value("CORVANE_PAGES")) {
    auto pages = whole_number(*text, 1, handler::max_pages);
    if (!pages)
      return invalid("CORVANE_PAGES", *text, fmt::format("expected a whole number of pages from 1 to {}", handler::max_pages));
    settings.requests.pages = *pages;
  }
  // "regular" is accepted but assigns nothing: it stands for the default, and only "original"
  // changes the setting.
  if (auto text = value("CORVANE_IMAGE_SIZE")) {
    if (*text == "original")
      settings.requests.image_size = repost::ImageSize::original;
    else if (*text != "regular")
      return invalid("CORVANE_IMAGE_SIZE", *text, "expected regular or original");
  }
  if (auto text = value("CORVANE_NOTICES")) {
    if (*text != "1" && *text != "true")
      return invalid("CORVANE_NOTICES", *text, "expected 1 or true to turn the notices on, or nothing to leave them off");
    settings.requests.notices = true;
  }
  if (auto text = value("CORVANE_UGOIRA")) {
    if (*text != "webp") return invalid("CORVANE_UGOIRA", *text, "expected webp to post animations as animated WebP");
    settings.requests.animations = repost::AnimationFormat::webp;
  }
  // Both variables are handed over raw, without value(), so monitoring_settings itself sees the
  // difference between null and empty. Its error has a type of its own and is moved field by field
  // into a Fatal.
  auto monitoring = ops::monitoring_settings(variable("CORVANE_HTTP_ADDR"), variable("NOTIFY_SOCKET"));
  if (!monitoring) return startup::Fatal{std::move(monitoring.error().description), std::move(monitoring.error().causes)};
  settings.monitoring = *monitoring;

  // Shards and processes: each value on its own first, then whether they fit together.
  const auto shards = value("CORVANE_SHARDS");
  // Stays none both for "auto" and when CORVANE_SHARDS is unset; `shards` tells the two apart
  // further down.
  std::optional<unsigned> total;
  if (shards && *shards != "auto") {
    total = whole_number(*shards, 1, max_shards);
    if (!total)
      return invalid("CORVANE_SHARDS", *shards, fmt::format("expected auto or a whole number of shards from 1 to {}", max_shards));
  }
  // Read before the index, whose upper bound depends on it. The least value is 1, so `processes -
  // 1` cannot wrap below zero.
  unsigned processes = 1;
  if (auto text = value("CORVANE_PROCESSES")) {
    auto number = whole_number(*text, 1, max_shards);
    if (!number)
      return invalid("CORVANE_PROCESSES", *text, fmt::format("expected a whole number of processes from 1 to {}", max_shards));
    processes = *number;
  }
  // The test below asks `variable` directly, because value() would report an empty index as unset
  // and hide the case. With a single process an empty index is let through and stays 0.
  unsigned index = 0;
  // Kubernetes before 1.28 has no pod-index label, and gives its variable an empty value: every
  // pod would run the shards of process 0.
  if (const char* text = variable("CORVANE_PROCESS_INDEX"); text && *text == '\0' && processes > 1)
    return startup::Fatal{"CORVANE_PROCESS_INDEX is empty",
                          {fmt::format("with CORVANE_PROCESSES at {}, each process needs its index from 0 to {} "
                                       "(in Kubernetes, the pod-index label comes with version 1.28)",
                                       processes, processes - 1)}};
  // With 4 processes, 0 to 3 pass and 4 is refused; with CORVANE_PROCESSES unset, only 0 passes.
  if (auto text = value("CORVANE_PROCESS_INDEX")) {
    auto number = whole_number(*text, 0, processes - 1);
    if (!number)
      return invalid("CORVANE_PROCESS_INDEX", *text,
                     fmt::format("expected a whole number from 0 to {}, one less than CORVANE_PROCESSES", processes - 1));
    index = *number;
  }
  if (auto text = value("CORVANE_REDIS_URL")) {
    auto url = parse_redis_url(*text);
    // The value is not repeated: it may hold a password.
    if (!url) return startup::Fatal{"Invalid CORVANE_REDIS_URL", {fmt::format("{}; expected {}", url.error(), redis_form)}};
    settings.redis = std::move(*url);
  }
  if (auto text = value("CORVANE_FETCH_DENY")) {
    auto deny = fetch::AddressDenyList::parse(*text);
    if (!deny)
      return invalid("CORVANE_FETCH_DENY", *text,
                     deny.error() + "; expected IP networks in CIDR notation or addresses, separated by commas or spaces");
    settings.fetch_deny = std::move(*deny);
  }
  // The file is read right here, since the setting holds the login and not the path.
  if (auto path = value("CORVANE_PIXIV_SESSION_FILE")) {
    // Neither the path's content nor anything read from it is repeated.
    auto session = page::read_pixiv_session(std::string(*path), SITE_ORIGIN);
    if (!session) return startup::Fatal{"Invalid CORVANE_PIXIV_SESSION_FILE", {std::move(session.error())}};
    settings.pixiv_session = std::move(*session);
  }
  // One process needs none of these. The order of the tests counts: unset shards first, then
  // "auto", which leaves `total` empty, so that `*total` may be read after them.
  if (processes > 1) {
    const std::string why = fmt::format("with CORVANE_PROCESSES at {}, every process needs the same number of shards", processes);
    if (!shards) return startup::Fatal{"CORVANE_SHARDS is not set", {why}};
    if (!total) return invalid("CORVANE_SHARDS", *shards, why);
    // Each process needs at least one shard: 4 processes over 4 shards pass, 5 over 4 do not. The
    // lookup in the message cannot be empty, as `processes` exceeds 1 only when the variable was
    // set.
    if (processes > *total)
      return invalid("CORVANE_PROCESSES", *value("CORVANE_PROCESSES"),
                     fmt::format("more processes than the {} shards of CORVANE_SHARDS: some would run none", *total));
    if (!settings.redis)
      return startup::Fatal{"CORVANE_REDIS_URL is not set",
                            {fmt::format("with CORVANE_PROCESSES at {}, the processes coordinate through Redis; expected {}",
                                         processes, redis_form)}};
  }
  // Set for "auto" too, with an empty total beside the process count and index. Unset shards leave
  // it none, whatever the index says.
  if (shards) settings.sharding = discord::Sharding{total, processes, index};
  return settings;
}

}  // namespace

boost::system::result<Settings, startup::Fatal> read_settings(
    const std::function<const char*(const char*)>& variable) {
  auto settings = read_values(variable);
  if (!settings) {
    // The one place where errors of read_values get their status, so a new check there need not
    // set it. The checks of start_checks.h below set it themselves.
    startup::Fatal bad = settings.error();
    bad.status = startup::bad_setting_status;
    return bad;
  }
  if (settings->state_dir) {
    // Finds which variable the folder came from, for the message. An empty CORVANE_STATE_DIR
    // counts as unset, as in read_values. From "/a:/b" in STATE_DIRECTORY, only "/a" is checked
    // and quoted.
    const char* own = variable("CORVANE_STATE_DIR");
    const char* name = own && *own ? "CORVANE_STATE_DIR" : "STATE_DIRECTORY";
    if (auto bad = check_state_dir(name, *settings->state_dir)) return std::move(*bad);
  }
  // These two checks store nothing in Settings; they look up their own variables and only decide
  // whether the start goes on.
  if (auto bad = check_trust_roots(variable)) return std::move(*bad);
  if (auto bad = check_proxies(variable)) return std::move(*bad);
  return settings;
}

}  // namespace corvane
