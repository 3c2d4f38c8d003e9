// Proxy selection for the fetch client: the proxies named by the environment, the NO_PROXY
// exclusion list, and the CONNECT exchange that opens a tunnel. No I/O here.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fetch/url.h"

namespace corvane::fetch {

// Reads one environment variable; nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
EnvLookup process_env();

struct ProxyServer {
  Url url;  // scheme "http", with a host
  // "Basic <base64 of user:password>", when the proxy URL carries credentials.
  std::optional<std::string> authorization;
};

// A proxy URL as the environment gives it: "http://[user:password@]host[:port]", or the same
// without "http://". Nullopt when it is no usable HTTP proxy URL.
std::optional<ProxyServer> parse_proxy_url(std::string_view text);

struct ProxyEnv {
  std::optional<ProxyServer> http;         // for http URLs
  std::optional<ProxyServer> https;        // for https URLs, through a CONNECT tunnel
  bool http_proxy_ignored_in_cgi = false;  // REQUEST_METHOD set while HTTP_PROXY is
};

ProxyEnv read_proxy_env(const EnvLookup& env);

// The process's proxies, read from its environment at the first call and kept. Safe to call from
// several threads.
const ProxyEnv& process_proxies();

// When `proxies` ignored HTTP_PROXY, writes the warn line "HTTP_PROXY environment variable
// ignored in CGI" at the first call, and never again in the process. Each new fetch client calls
// it: the proxies are read at start-up, before the log is open.
void warn_once_if_http_proxy_ignored(const ProxyEnv& proxies);

// Hosts reached directly whatever the proxies say.
class NoProxy {
 public:
  // Entries separated by ",", taken as they stand: a CIDR network, an IP address, or a domain.
  static NoProxy parse(std::string_view list);
  // NO_PROXY, or no_proxy when NO_PROXY is unset.
  static NoProxy from_env(const EnvLookup& env);

  // `host` as a URL serializes it: a domain, dotted IPv4, or "[v6]".
  bool excludes(std::string_view host) const;

 private:
  using Network = std::variant<boost::asio::ip::network_v4, boost::asio::ip::network_v6>;
  std::vector<Network> networks_;
  std::vector<boost::asio::ip::address> addresses_;
  std::vector<std::string> domains_;
};

struct Route {
  const ProxyServer* proxy = nullptr;  // null: straight to the URL's host
  bool tunnel = false;                 // CONNECT through `proxy` (https); else absolute-form GET
};

Route choose_route(const Url& url, const ProxyEnv& proxies, const NoProxy& no_proxy);

// "CONNECT host:port HTTP/1.1", "Host:", and "Proxy-Authorization:" when given.
std::string connect_request(std::string_view host, std::uint16_t port,
                            const std::optional<std::string>& authorization);

enum class TunnelAnswer { open, auth_required, refused };
// Classifies the proxy's answer head to a CONNECT.
TunnelAnswer classify_tunnel_answer(std::string_view head);
std::string_view describe(TunnelAnswer answer);

}  // namespace corvane::fetch
