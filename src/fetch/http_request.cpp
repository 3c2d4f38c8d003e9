/*
 * Builds the text of a GET request and decides where a redirect leads, working on strings and
 * parsed URLs alone. On a redirect, redirect_target gives the next URL and referer_after_redirect
 * the header to send with it. The two header predicates tell which names and values can stand in a
 * head, since request_head writes what it is given without checking.
 */
#include "fetch/http_request.h"

#include "text/utf8.h"

#include <algorithm>
#include <cstdint>

namespace corvane::fetch {

std::string request_head(std::string_view target,
                         std::span<const std::pair<std::string, std::string>> headers,
                         std::string_view host) {
  // The 32 covers the 25 bytes of fixed text around target and host; the 4 is the ": " and line
  // end of each header.
  std::size_t size = target.size() + host.size() + 32;
  for (const auto& [name, value] : headers) size += name.size() + value.size() + 4;
  std::string out;
  out.reserve(size);
  out.append("GET ").append(target).append(" HTTP/1.1\r\n");
  for (const auto& [name, value] : headers)
    out.append(name).append(": ").append(value).append("\r\n");
  out.append("host: ").append(host).append("\r\n\r\n");
  return out;
}

std::string absolute_target(const Url& url) {
  Url copy = url;
  copy.fragment.reset();
  return copy.href();
}

bool is_redirect_status(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<Url> redirect_target(unsigned status, std::optional<std::string_view> location,
                                   const Url& current) {
  if (!is_redirect_status(status) || !location || !text::is_valid_utf8(*location)) return std::nullopt;
  return parse_url(*location, &current);
}

std::optional<std::string> referer_after_redirect(const Url& left, const Url& next) {
  // A secure page's URL must not travel over a plain connection.
  if (left.scheme == "https" && next.scheme == "http") return std::nullopt;
  Url referer = left;
  referer.username.clear();
  referer.password.clear();
  referer.fragment.reset();
  return referer.href();
}

bool is_header_name(std::string_view name) {
  constexpr std::string_view specials = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [&](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           specials.find(c) != std::string_view::npos;
  });
}

bool is_header_value(std::string_view value) {
  // Bytes from 0x80 up fail whether char is signed (negative) or unsigned (above 0x7E). An empty
  // value passes.
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return (c >= 0x20 && c <= 0x7E) || c == '\t'; });
}

}  // namespace corvane::fetch
