#include "fetch/http_request.h"

#include <algorithm>
#include <cstdint>

namespace corvane::fetch {

std::string request_head(std::string_view target,
                         std::span<const std::pair<std::string, std::string>> headers,
                         std::string_view host) {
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
  if (!is_redirect_status(status) || !location || !is_utf8(*location)) return std::nullopt;
  return parse_url(*location, &current);
}

std::optional<std::string> referer_after_redirect(const Url& left, const Url& next) {
  if (left.scheme == "https" && next.scheme == "http") return std::nullopt;
  Url referer = left;
  referer.username.clear();
  referer.password.clear();
  referer.fragment.reset();
  return referer.href();
}

bool is_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int len;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF)
      len = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF)
      len = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4)
      len = 4, cp = c & 0x07;
    else
      return false;
    if (end - p < len) return false;
    for (int i = 1; i < len; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Overlong forms, surrogates and code points past U+10FFFF.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    p += len;
  }
  return true;
}

bool is_header_name(std::string_view name) {
  constexpr std::string_view specials = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [&](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           specials.find(c) != std::string_view::npos;
  });
}

bool is_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(),
                     [](char c) { return (c >= 0x20 && c <= 0x7E) || c == '\t'; });
}

}  // namespace corvane::fetch
