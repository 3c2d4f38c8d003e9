#include "main/start_checks.h"

#include "fetch/proxy.h"
#include "fetch/url.h"
#include "net/tls_context.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

namespace corvane {
namespace {

startup::Fatal invalid(std::string_view name, std::string_view value, std::string cause) {
  return {fmt::format("Invalid {}: \"{}\"", name, value), {std::move(cause)}, startup::bad_setting_status};
}

std::string system_reason(int error) { return fmt::format("{} (os error {})", std::strerror(error), error); }

// Why `path` is no folder this process may use with `access_mode`; none when it is one.
std::optional<std::string> folder_problem(const std::string& path, int access_mode, std::string_view wanted) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return system_reason(errno);
  if (!S_ISDIR(st.st_mode)) return "not a folder";
  if (::access(path.c_str(), access_mode) != 0) return fmt::format("not {}: {}", wanted, system_reason(errno));
  return std::nullopt;
}

std::optional<std::string> certificate_file_problem(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0) return system_reason(errno);
  if (!S_ISREG(st.st_mode)) return "not a file";
  // Read as the trust roots read it: a file that opens but holds no certificate fails here too.
  if (auto problem = net::bundle_file_problem(path)) return fmt::format("no certificates: {}", *problem);
  return std::nullopt;
}

// The downloads read a value without a scheme as "http://" and the value; one with a scheme must
// read as it stands (else "http://proxy:99999" would name the host "http").
bool proxy_url_reads(std::string_view value) {
  if (value.find("://") != std::string_view::npos) {
    const auto url = fetch::parse_url(value);
    if (!url || !url->host || url->host->empty() || url->scheme != "http") return false;
  }
  return fetch::parse_proxy_url(value).has_value();
}

}  // namespace

std::optional<startup::Fatal> check_state_dir(std::string_view name, const std::string& folder) {
  if (auto problem = folder_problem(folder, W_OK | X_OK, "writable")) return invalid(name, folder, std::move(*problem));
  return std::nullopt;
}

std::optional<startup::Fatal> check_trust_roots(const std::function<const char*(const char*)>& variable) {
  if (const char* file = variable("SSL_CERT_FILE"); file && *file) {
    if (auto problem = certificate_file_problem(file)) return invalid("SSL_CERT_FILE", file, std::move(*problem));
  }
  if (const char* dirs = variable("SSL_CERT_DIR"); dirs && *dirs) {
    // OpenSSL reads a list of folders, as PATH lists them.
    const std::string_view list = dirs;
    for (std::size_t start = 0; start <= list.size();) {
      const std::size_t colon = std::min(list.find(':', start), list.size());
      const std::string folder(list.substr(start, colon - start));
      if (!folder.empty()) {
        if (auto problem = folder_problem(folder, R_OK | X_OK, "readable"))
          return invalid("SSL_CERT_DIR", dirs, fmt::format("{}: {}", folder, *problem));
      }
      start = colon + 1;
    }
  }
  return std::nullopt;
}

std::optional<startup::Fatal> check_proxies(const std::function<const char*(const char*)>& variable) {
  // A CGI environment's HTTP_PROXY may come from a request header: it is not read, so not checked.
  const bool cgi = variable("REQUEST_METHOD") != nullptr;
  struct Proxy {
    const char* name;
    bool for_http;
  };
  for (const auto [name, for_http] : {Proxy{"HTTP_PROXY", true}, Proxy{"http_proxy", true},
                                      Proxy{"HTTPS_PROXY", false}, Proxy{"https_proxy", false}}) {
    if (cgi && for_http) continue;
    const char* value = variable(name);
    if (value == nullptr || *value == '\0' || proxy_url_reads(value)) continue;
    return startup::Fatal{fmt::format("Invalid {}", name),
                          {"expected http://[user:password@]host[:port] (with %-escapes in the user name and the password)"},
                          startup::bad_setting_status};
  }
  return std::nullopt;
}

}  // namespace corvane
