// libFuzzer target: any text parses or fails cleanly, and what parses serializes to a URL that
// parses back to itself. A parse that runs for more than 2 seconds is reported as a hang unless
// "-timeout=" is given.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "fetch/encoding_utf8.h"
#include "fetch/url.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  static std::vector<char*> args(*argv, *argv + *argc);
  for (char* arg : args)
    if (std::string_view(arg).starts_with("-timeout=")) return 0;
  static char timeout[] = "-timeout=2";
  args.insert(args.begin() + 1, timeout);
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size()) - 1;
  *argv = args.data();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using corvane::fetch::parse_url;
  static const auto https_base = parse_url("https://user:pw@www.pixiv.net:8443/en/artworks/1?q#f");
  static const auto http_base = parse_url("http://www.pixiv.net/en/");
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const corvane::fetch::Url* b :
       {static_cast<const corvane::fetch::Url*>(nullptr), &*https_base, &*http_base}) {
    const auto url = parse_url(input, b);
    if (!url) continue;
    const std::string href = url->href();
    if (!corvane::text::is_valid_utf8(href)) std::abort();
    const auto again = parse_url(href);
    if (!again || again->href() != href) std::abort();
    (void)url->request_target();
    (void)url->host_port();
  }
  return 0;
}
