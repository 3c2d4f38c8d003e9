// libFuzzer target: any text parses or fails cleanly, and what parses serializes to a URL that
// parses back to itself.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fetch/encoding_utf8.h"
#include "fetch/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using corvane::fetch::parse_url;
  static const auto base = parse_url("https://user:pw@www.pixiv.net:8443/en/artworks/1?q#f");
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const corvane::fetch::Url* b : {static_cast<const corvane::fetch::Url*>(nullptr), &*base}) {
    const auto url = parse_url(input, b);
    if (!url) continue;
    const std::string href = url->href();
    if (!corvane::fetch::is_valid_utf8(href)) std::abort();
    const auto again = parse_url(href);
    if (!again || again->href() != href) std::abort();
    (void)url->request_target();
    (void)url->host_port();
  }
  return 0;
}
