// The operators' view, as the settings ask for it: the HTTP endpoints (/healthz, /readyz,
// /metrics) when CORVANE_HTTP_ADDR names an address, the systemd notifications when systemd
// set NOTIFY_SOCKET. With neither, nothing is started.
#pragma once

#include "discord/gateway_status.h"
#include "ops/http_endpoints.h"
#include "ops/runtime_probe.h"
#include "ops/systemd_notify.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/result.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::ops {

struct MonitoringSettings {
  std::optional<boost::asio::ip::tcp::endpoint> http_address;
  bool systemd = false;
};

// A start-up failure of the operators' view, for the fatal report.
struct MonitoringError {
  std::string description;
  std::vector<std::string> causes;
};

// "ADDRESS:PORT": an IPv4 address, or an IPv6 address in brackets, and a port from 1 to 65535.
boost::system::result<boost::asio::ip::tcp::endpoint, std::string> parse_listen_address(std::string_view text);

// From the values of CORVANE_HTTP_ADDR and NOTIFY_SOCKET (null: unset). An address that does not
// read is an error naming it.
boost::system::result<MonitoringSettings, MonitoringError> monitoring_settings(const char* http_address,
                                                                               const char* notify_socket);

// The /metrics text: the bot's counts, each gateway connection's state, the process figures.
std::string metrics_text(const discord::GatewayStatusBoard& gateways);

class Monitoring {
 public:
  // Starts what `settings` ask for on `executor` (the runtime's); an error naming the address
  // when it cannot be bound.
  static boost::system::result<std::unique_ptr<Monitoring>, MonitoringError> start(
      const boost::asio::any_io_executor& executor, const MonitoringSettings& settings,
      std::shared_ptr<discord::GatewayStatusBoard> gateways);

  ~Monitoring();  // stops everything it started
  Monitoring(const Monitoring&) = delete;
  Monitoring& operator=(const Monitoring&) = delete;

  // Where the endpoints listen, when they do.
  std::optional<boost::asio::ip::tcp::endpoint> http_address() const;

 private:
  Monitoring() = default;
  std::shared_ptr<RuntimeProbe> probe_;
  std::unique_ptr<HttpEndpoints> endpoints_;
  std::unique_ptr<SystemdNotifier> notifier_;
};

}  // namespace corvane::ops
