// The request side of one fetch, free of I/O: the request head on the wire and the redirect rule.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fetch/url.h"

namespace corvane::fetch {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// "GET <target> HTTP/1.1", the headers in order, then "host", then the blank line. `target` is
// the path and query, or the whole URL when the request goes to an HTTP proxy.
std::string request_head(std::string_view target,
                         std::span<const std::pair<std::string, std::string>> headers,
                         std::string_view host);

// The URL as an HTTP proxy is asked for it: the whole URL without its fragment.
std::string absolute_target(const Url& url);

// Statuses that redirect when they carry a usable "location".
bool is_redirect_status(unsigned status);

// Where a response sends the request next: a redirect status with a "location" that is UTF-8
// and resolves against `current` to a URL. Nullopt for a final response.
std::optional<Url> redirect_target(unsigned status, std::optional<std::string_view> location,
                                   const Url& current);

// The "referer" for the request that follows a redirect from `left` to `next`: `left` without
// user name, password and fragment; nullopt (keep the current value) from https to http.
std::optional<std::string> referer_after_redirect(const Url& left, const Url& next);

// A header name as it may go on the wire: an HTTP token.
bool is_header_name(std::string_view name);
// A header value as it may go on the wire: visible ASCII and horizontal tab.
bool is_header_value(std::string_view value);

}  // namespace corvane::fetch
