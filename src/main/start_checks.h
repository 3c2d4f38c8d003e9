// What the environment names outside the program, checked at start: the state folder, the trust
// roots and the proxies. A bad one would otherwise show only later, as a save that fails, a
// connection that cannot be verified, or downloads that silently skip the proxy.
#pragma once

#include "main/startup.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvane {

// The folder in `name` exists, is a folder, and this process may make files in it.
std::optional<startup::Fatal> check_state_dir(std::string_view name, const std::string& folder);

// SSL_CERT_FILE, when set, is a file that holds at least one certificate; SSL_CERT_DIR, when set,
// lists folders (":" between them) that can be read. `variable` gives a value or null.
std::optional<startup::Fatal> check_trust_roots(const std::function<const char*(const char*)>& variable);

// Each proxy variable the downloads would read (HTTP_PROXY and http_proxy unless REQUEST_METHOD
// is set; HTTPS_PROXY and https_proxy) holds a proxy URL. Its value is never repeated: it may
// hold a password.
std::optional<startup::Fatal> check_proxies(const std::function<const char*(const char*)>& variable);

}  // namespace corvane
