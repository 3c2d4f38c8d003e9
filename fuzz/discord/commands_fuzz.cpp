// libFuzzer target: the answer of GET /applications/{id}/commands on arbitrary bytes. What is read
// writes back (as the overwrite body) to a text that reads to the same set; and the comparison
// of sets depends on no order: a set equals itself in any order, and equal sets stay equal.
#include "discord/application_commands.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

using namespace corvane::discord;

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = decode_commands(text);
  if (!read) return 0;
  // The overwrite body leaves out what Discord refuses (a message or user command's description).
  std::vector<ApplicationCommand> written = *read;
  for (auto& command : written)
    if (command.type != CommandType::chat_input) command.description.clear();
  auto again = decode_commands(commands_json(*read));
  check(again && *again == written);

  check(same_commands(*read, *read));
  std::vector<ApplicationCommand> turned(read->rbegin(), read->rend());
  check(same_commands(*read, turned));
  if (read->size() > 1) {
    std::rotate(turned.begin(), turned.begin() + 1, turned.end());
    check(same_commands(turned, *read));
    // The last command replaced by a copy of the first: another set, unless the two were alike.
    std::vector<ApplicationCommand> changed = *read;
    changed.back() = changed.front();
    check(same_commands(changed, *read) == (read->back() == read->front()));
  }
  return 0;
}
