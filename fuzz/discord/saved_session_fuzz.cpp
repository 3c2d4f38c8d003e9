// libFuzzer target: the saved session's reader on arbitrary bytes. What it reads is exactly what
// the writer makes of the value read, and that reads back to the same value: reader and writer
// agree on every text, so no save is refused by the next start and no other text is taken.
#include "discord/saved_session.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = corvane::discord::decode_saved_session(text);
  if (!read) {
    check(!read.error().empty());
    return 0;
  }
  check(corvane::discord::encode(*read) == text);
  check(read->sequence >= 0 && !read->session_id.empty());
  check(read->handled.size() <= corvane::discord::max_saved_handled);
  auto again = corvane::discord::decode_saved_session(corvane::discord::encode(*read));
  check(again && *again == *read);
  return 0;
}
