// libFuzzer target: "content-type value\nbody". Decoding never fails and always gives UTF-8.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "fetch/encoding_utf8.h"
#include "fetch/text_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  std::optional<std::string_view> content_type;
  // With no newline the whole input is the body and the content type stays unset; a leading
  // newline gives one that is present but empty.
  if (const auto newline = body.find('\n'); newline != std::string_view::npos) {
    content_type = body.substr(0, newline);
    body.remove_prefix(newline + 1);
  }
  // Aborting makes libFuzzer report a crash and keep the input that caused it.
  if (!corvane::text::is_valid_utf8(corvane::fetch::decode_text(content_type, body))) std::abort();
  return 0;
}
