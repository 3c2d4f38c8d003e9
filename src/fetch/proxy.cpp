/*
 * Decides whether a URL's request goes straight to its host or through a proxy. read_proxy_env
 * turns the environment into a ProxyEnv, NoProxy::parse sorts the exclusion list into networks,
 * addresses and domains, and choose_route weighs a URL against both. For an https URL the route
 * asks for a tunnel: connect_request writes the request that opens it and classify_tunnel_answer
 * reads the reply. Variables are read through an EnvLookup, so the parsing itself touches no
 * global; the process-wide state is the cached ProxyEnv and the flag of the one-time warning.
 */
#include "fetch/proxy.h"

#include <openssl/evp.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "fetch/url.h"
#include "net/authority.h"
#include "logging/log.h"

namespace corvane::fetch {
namespace {

namespace ip = boost::asio::ip;

constexpr std::string_view log_target = "corvane::fetch::proxy";

std::string base64(std::string_view bytes) {
  // Four characters for every three bytes begun: 5 bytes give 4 * (7 / 3) = 8. EVP_EncodeBlock
  // also writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// The upper-case name wins only if its value parses; an unusable one falls through to the
// lower-case name.
std::optional<ProxyServer> first_proxy(const EnvLookup& env, const char* upper, const char* lower) {
  for (const char* name : {upper, lower})
    if (auto value = env(name))
      if (auto proxy = parse_proxy_url(*value)) return proxy;
  return std::nullopt;
}

std::optional<ip::address> parse_address(std::string_view text) {
  boost::system::error_code ec;
  auto address = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

std::optional<std::variant<ip::network_v4, ip::network_v6>> parse_network(std::string_view text) {
  if (text.find('/') == std::string_view::npos) return std::nullopt;
  boost::system::error_code ec;
  auto v4 = ip::make_network_v4(text, ec);
  if (!ec) return v4;
  auto v6 = ip::make_network_v6(text, ec);
  if (!ec) return v6;
  return std::nullopt;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

EnvLookup process_env() {
  return [](const char* name) -> std::optional<std::string> {
    if (const char* value = std::getenv(name)) return std::string(value);
    return std::nullopt;
  };
}

std::optional<ProxyServer> parse_proxy_url(std::string_view text) {
  auto url = parse_url(text);
  if (!url || !url->host) url = parse_url("http://" + std::string(text));
  if (!url || !url->host || url->host->empty() || url->scheme != "http") return std::nullopt;
  ProxyServer proxy{*url, std::nullopt};
  // Credentials are percent-encoded in a URL but plain in the header, hence the decoding before
  // base64. A user name alone still gets its colon, as in "user:".
  if (!url->username.empty() || !url->password.empty())
    proxy.authorization =
        "Basic " + base64(percent_decode(url->username) + ":" + percent_decode(url->password));
  return proxy;
}

ProxyEnv read_proxy_env(const EnvLookup& env) {
  ProxyEnv out;
  if (env("REQUEST_METHOD")) {
    // A CGI script's HTTP_PROXY may come from the client's "Proxy:" request header.
    out.http_proxy_ignored_in_cgi = env("HTTP_PROXY").has_value();
  } else {
    out.http = first_proxy(env, "HTTP_PROXY", "http_proxy");
  }
  out.https = first_proxy(env, "HTTPS_PROXY", "https_proxy");
  return out;
}

const ProxyEnv& process_proxies() {
  // Initialised once even when threads race for it, and never changed after, so pointers to its
  // proxies stay good for routes and pool keys.
  static const ProxyEnv proxies = read_proxy_env(process_env());
  return proxies;
}

void warn_once_if_http_proxy_ignored(const ProxyEnv& proxies) {
  static std::atomic<bool> warned{false};
  // exchange returns the old flag, so just one of several concurrent callers logs. The flag is
  // left alone while there is nothing to report.
  if (!proxies.http_proxy_ignored_in_cgi || warned.exchange(true)) return;
  logging::log(logging::Level::warn, log_target, log_target, "HTTP_PROXY environment variable ignored in CGI");
}

NoProxy NoProxy::parse(std::string_view list) {
  NoProxy out;
  // Without this, the loop would store one empty domain for an empty list.
  if (list.empty()) return out;
  for (std::size_t start = 0;;) {
    const std::size_t comma = list.find(',', start);
    const std::string_view entry = list.substr(start, comma - start);
    // The order matters: whatever is neither a network nor an address ends up as a domain, so that
    // test has to come last.
    if (auto network = parse_network(entry))
      std::visit([&](auto n) { out.networks_.emplace_back(n); }, *network);
    else if (auto address = parse_address(entry))
      out.addresses_.push_back(*address);
    else
      out.domains_.emplace_back(entry);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

NoProxy NoProxy::from_env(const EnvLookup& env) {
  auto value = env("NO_PROXY");
  if (!value) value = env("no_proxy");
  return parse(value.value_or(""));
}

bool NoProxy::excludes(std::string_view host) const {
  host = net::bare_host(host);
  if (auto address = parse_address(host)) {
    for (const auto& a : addresses_)
      if (a == *address) return true;
    for (const auto& network : networks_) {
      const bool inside = std::visit(
          [&](const auto& n) {
            using N = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<N, ip::network_v4>) {
              return address->is_v4() &&
                     N(address->to_v4(), n.prefix_length()).canonical() == n.canonical();
            } else {
              return address->is_v6() &&
                     N(address->to_v6(), n.prefix_length()).canonical() == n.canonical();
            }
          },
          network);
      if (inside) return true;
    }
    // An address is never held against the domain entries.
    return false;
  }
  for (const auto& d : domains_) {
    if (d == host) return true;
    // ".example.com" excludes every host ending in "example.com"; "." alone excludes every name.
    if (starts_with(d, ".") && host.ends_with(std::string_view(d).substr(1))) return true;
  }
  return false;
}

Route choose_route(const Url& url, const ProxyEnv& proxies, const NoProxy& no_proxy) {
  const bool https = url.scheme == "https";
  const auto& proxy = https ? proxies.https : proxies.http;
  if (!proxy || !url.host || no_proxy.excludes(*url.host)) return {};
  // The route points into `proxies`, which must outlive it.
  return Route{&*proxy, https};
}

std::string connect_request(std::string_view host, std::uint16_t port,
                            const std::optional<std::string>& authorization) {
  const std::string authority = std::string(host) + ":" + std::to_string(port);
  std::string out = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (authorization) out += "Proxy-Authorization: " + *authorization + "\r\n";
  out += "\r\n";
  return out;
}

TunnelAnswer classify_tunnel_answer(std::string_view head) {
  // Only the start of the status line counts, and any other 2xx status is a refusal.
  if (starts_with(head, "HTTP/1.1 200") || starts_with(head, "HTTP/1.0 200"))
    return TunnelAnswer::open;
  if (starts_with(head, "HTTP/1.1 407")) return TunnelAnswer::auth_required;
  return TunnelAnswer::refused;
}

std::string_view describe(TunnelAnswer answer) {
  switch (answer) {
    case TunnelAnswer::open: return "tunnel open";
    case TunnelAnswer::auth_required: return "proxy authentication required";
    // Leaving the switch instead of returning gives a value outside the enumerators the same text.
    case TunnelAnswer::refused: break;
  }
  return "unsuccessful tunnel";
}

}  // namespace corvane::fetch
