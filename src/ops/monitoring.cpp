/*
 * Builds the operators' view from two settings: HTTP routes and systemd notifications, both fed by
 * one runtime probe and the shared gateway board. Settings text is checked first, then the start
 * function brings up only what was asked for and hands back an object that owns it. The route
 * handlers compute their answer at request time, so nothing is cached between scrapes.
 */
#include "ops/monitoring.h"

#include "metrics/bot_metrics.h"
#include "metrics/exposition.h"
#include "ops/health.h"
#include "ops/process_metrics.h"

#include <fmt/format.h>

#include <array>
#include <charconv>

namespace corvane::ops {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view http_setting = "CORVANE_HTTP_ADDR";

// Label values of the gateway states, in GatewayState's order.
constexpr std::array<std::string_view, 4> state_labels{"connecting", "in_session", "pausing", "stopped"};

// The handlers outlive this call, so they capture the shared pointers by value and keep the board
// and the probe alive as long as the routes exist.
EndpointRoutes routes(std::shared_ptr<discord::GatewayStatusBoard> gateways, std::shared_ptr<const RuntimeProbe> probe) {
  EndpointRoutes out;
  out["/healthz"] = [probe] {
    if (probe->answers()) return EndpointReply{200, "text/plain; charset=utf-8", "ok\n"};
    return EndpointReply{503, "text/plain; charset=utf-8", "the runtime does not answer\n"};
  };
  out["/readyz"] = [gateways] {
    const auto verdict = readiness(gateways->snapshots());
    if (verdict.ready) return EndpointReply{200, "text/plain; charset=utf-8", "ready\n"};
    return EndpointReply{503, "text/plain; charset=utf-8", "not ready: " + verdict.reason + "\n"};
  };
  out["/metrics"] = [gateways] {
    return EndpointReply{200, std::string(metrics::exposition_content_type), metrics_text(*gateways)};
  };
  return out;
}

}  // namespace

boost::system::result<tcp::endpoint, std::string> parse_listen_address(std::string_view text) {
  // The last colon splits off the port, which leaves an IPv6 address's own colons in the host:
  // "[::1]:9090" gives "[::1]" and "9090".
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::string("no port");
  std::string_view host = text.substr(0, colon);
  const std::string_view port_text = text.substr(colon + 1);
  const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(std::string(host), ec);
  if (ec || address.is_v6() != bracketed) return std::string("not an IPv4 address or a bracketed IPv6 address");
  unsigned port = 0;
  const auto [end, parsed] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The end check refuses trailing characters, as in "80x". Parsing into an unsigned lets 70000
  // reach the range test instead of being cut to 16 bits by the cast below.
  if (parsed != std::errc{} || end != port_text.data() + port_text.size() || port == 0 || port > 65535)
    return std::string("the port is not a number from 1 to 65535");
  return tcp::endpoint(address, static_cast<unsigned short>(port));
}

boost::system::result<MonitoringSettings, MonitoringError> monitoring_settings(const char* http_address,
                                                                               const char* notify_socket) {
  MonitoringSettings settings;
  // An empty value counts as unset, here and for the address.
  settings.systemd = notify_socket != nullptr && *notify_socket != '\0';
  if (http_address != nullptr && *http_address != '\0') {
    auto address = parse_listen_address(http_address);
    if (!address)
      return MonitoringError{fmt::format("{} is not an address to listen on: {}", http_setting, http_address),
                             {std::move(address.error())}};
    settings.http_address = *address;
  }
  return settings;
}

std::string metrics_text(const discord::GatewayStatusBoard& gateways) {
  metrics::Exposition out;
  metrics::write(metrics::bot(), out);
  // Indexed by the state's numeric value, so `state_labels` must keep one entry per state in the
  // enum's order. States without connections are still written, as 0.
  std::array<std::uint64_t, state_labels.size()> states{};
  for (const auto& gateway : gateways.snapshots()) ++states[static_cast<std::size_t>(gateway.state)];
  out.family("corvane_gateway_shards", metrics::Exposition::Type::gauge, "Gateway connections of the process, by state.");
  for (std::size_t i = 0; i < states.size(); ++i) out.sample("corvane_gateway_shards", {{"state", state_labels[i]}}, states[i]);
  write_process_metrics(out);
  return out.take();
}

boost::system::result<std::unique_ptr<Monitoring>, MonitoringError> Monitoring::start(
    const asio::any_io_executor& executor, const MonitoringSettings& settings,
    std::shared_ptr<discord::GatewayStatusBoard> gateways) {
  std::unique_ptr<Monitoring> monitoring{new Monitoring()};
  if (!settings.http_address && !settings.systemd) return monitoring;
  // Created before the endpoints and the notifier because both share it. With neither setting on,
  // the object is returned with null members.
  monitoring->probe_ = std::make_shared<RuntimeProbe>(executor);
  if (settings.http_address) {
    auto endpoints = HttpEndpoints::listen(executor, *settings.http_address, routes(gateways, monitoring->probe_));
    if (!endpoints) {
      const auto& address = *settings.http_address;
      // IPv6 gets its brackets back so that the message shows the form the setting accepts.
      const std::string where = address.address().is_v6() ? fmt::format("[{}]:{}", address.address().to_string(), address.port())
                                                           : fmt::format("{}:{}", address.address().to_string(), address.port());
      return MonitoringError{fmt::format("cannot listen on {} ({})", where, http_setting),
                             {fmt::format("{} (os error {})", endpoints.error().message(), endpoints.error().value())}};
    }
    monitoring->endpoints_ = std::move(*endpoints);
  }
  if (settings.systemd) monitoring->notifier_ = std::make_unique<SystemdNotifier>(executor, gateways, monitoring->probe_);
  return monitoring;
}

// Members go in reverse order: notifier, endpoints, probe. The endpoints only post their stop to
// the strand, so a handler may still run after this returns, using the pointers it captured.
Monitoring::~Monitoring() = default;

std::optional<tcp::endpoint> Monitoring::http_address() const {
  if (!endpoints_) return std::nullopt;
  return endpoints_->local_endpoint();
}

}  // namespace corvane::ops
