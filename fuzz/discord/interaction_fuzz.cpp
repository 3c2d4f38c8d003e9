// libFuzzer target: the `d` of an INTERACTION_CREATE on arbitrary bytes. An accepted interaction
// has a token of the documented shape (checked here on its own terms: a letter or digit, then
// letters, digits, '.', '_' and '-', at most 1024 in all), so that it can never change the path
// of an answer; a message command has its target.
#include "discord/interaction.h"

#include <boost/json/parse.hpp>

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool documented_shape(std::string_view token) {
  if (token.empty() || token.size() > 1024 || !alnum(token.front())) return false;
  for (char c : token)
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  boost::system::error_code ec;
  const boost::json::value value = boost::json::parse(text, ec);
  if (ec) return 0;
  const auto interaction = corvane::discord::decode_interaction(value);
  if (!interaction) return 0;
  check(documented_shape(interaction->token));
  check(interaction->token != "." && interaction->token != "..");
  check(corvane::discord::valid_interaction_token(interaction->token));
  if (interaction->command_type == corvane::discord::CommandType::message) check(interaction->target.has_value());
  for (const auto& [name, option] : interaction->string_options) check(interaction->option(name).has_value());
  return 0;
}
