#include "main/settings.h"

#include <fmt/format.h>

#include <charconv>
#include <string_view>

namespace corvane {

boost::system::result<Settings, startup::Fatal> read_settings(
    const std::function<const char*(const char*)>& variable) {
  auto value = [&](const char* name) -> std::optional<std::string_view> {
    const char* text = variable(name);
    if (text == nullptr || *text == '\0') return std::nullopt;
    return std::string_view(text);
  };

  Settings settings;
  if (auto text = value("CORVANE_STOP_TIMEOUT")) {
    long long seconds = -1;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), seconds);
    if (ec != std::errc{} || end != text->data() + text->size() || seconds < 0 ||
        seconds > max_stop_timeout.count())
      return startup::Fatal{fmt::format("Invalid CORVANE_STOP_TIMEOUT: \"{}\"", *text),
                            {fmt::format("expected a whole number of seconds from 0 to {}",
                                         max_stop_timeout.count())}};
    settings.stop_timeout = std::chrono::seconds(seconds);
  }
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
  if (auto text = value("CORVANE_COMMANDS")) {
    // Only the two spellings of "on": a typo must not leave an operator believing the commands
    // are there.
    if (*text != "1" && *text != "true")
      return startup::Fatal{fmt::format("Invalid CORVANE_COMMANDS: \"{}\"", *text),
                            {"expected 1 or true to turn the commands on, or nothing to leave them off"}};
    settings.commands.enabled = true;
  }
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
  auto monitoring = ops::monitoring_settings(variable("CORVANE_HTTP_ADDR"), variable("NOTIFY_SOCKET"));
  if (!monitoring) return startup::Fatal{std::move(monitoring.error().description), std::move(monitoring.error().causes)};
  settings.monitoring = *monitoring;
  return settings;
}

}  // namespace corvane
