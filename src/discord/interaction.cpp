/*
 * Turns the parsed JSON of an application command into an Interaction, and handles the texts
 * around answering one. The lookup helpers accept a null object and yield nothing when a key is
 * missing or its value has another kind, so lookups chain without checks between them.
 * decode_interaction() leans on that: it gathers the required fields first, rejects the whole
 * command if one is absent, then fills in optional fields and finally what depends on the
 * command's type. No state is kept between calls.
 */
#include "discord/interaction.h"

#include "discord/channels.h"
#include "discord/wire.h"

#include <boost/json.hpp>

#include <charconv>

namespace corvane::discord {
namespace {

namespace json = boost::json;

// The type of the interaction itself, a different scale from CommandType, where 2 is a user
// command. The two option types below are a third scale: 3 there is a string, not a message
// command.
constexpr std::int64_t application_command = 2;
constexpr std::int64_t string_option = 3;
constexpr std::int64_t integer_option = 4;
constexpr std::size_t max_token_size = 1024;

const json::string* string_at(const json::object* object, std::string_view key) {
  const json::value* value = object ? object->if_contains(key) : nullptr;
  return value ? value->if_string() : nullptr;
}

const json::object* object_at(const json::object* object, std::string_view key) {
  const json::value* value = object ? object->if_contains(key) : nullptr;
  return value ? value->if_object() : nullptr;
}

// A number written with a fraction or exponent parses as a double and yields nothing, even 2.0. An
// unsigned value above INT64_MAX yields nothing rather than wrapping to a negative.
std::optional<std::int64_t> integer_at(const json::object* object, std::string_view key) {
  const json::value* value = object ? object->if_contains(key) : nullptr;
  if (value == nullptr) return std::nullopt;
  if (const auto* i = value->if_int64()) return *i;
  if (const auto* u = value->if_uint64(); u && *u <= INT64_MAX) return static_cast<std::int64_t>(*u);
  return std::nullopt;
}

// "app_permissions" is a decimal string of the permission bits.
std::optional<std::uint64_t> permissions(const json::string* text) {
  if (text == nullptr || text->empty()) return std::nullopt;
  std::uint64_t bits = 0;
  // from_chars stops at the first character that is no digit, so the end must be checked too:
  // "8192" gives bit 13, "8192x" nothing. A value beyond 64 bits fails through ec.
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), bits);
  if (ec != std::errc{} || end != text->data() + text->size()) return std::nullopt;
  return bits;
}

}  // namespace

bool valid_interaction_token(std::string_view token) {
  if (token.empty() || token.size() > max_token_size) return false;
  // A letter or digit first: no token is "." or "..", or any other dot segment.
  const char first = token.front();
  if (!((first >= '0' && first <= '9') || (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z')))
    return false;
  for (char c : token) {
    // Ranges spelled out keep the test to ASCII whatever the locale; bytes of multibyte characters
    // fail it.
    const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

// The view points into string_options, so it lasts only while this interaction lives and the list
// is unchanged. Of options with the same name the first wins; one given as empty text yields an
// empty view, not nothing.
std::optional<std::string_view> Interaction::option(std::string_view name) const {
  for (const auto& [key, value] : string_options)
    if (key == name) return std::string_view(value);
  return std::nullopt;
}

std::optional<std::int64_t> Interaction::integer(std::string_view name) const {
  for (const auto& [key, value] : integer_options)
    if (key == name) return value;
  return std::nullopt;
}

std::optional<Interaction> decode_interaction(const json::value& value) {
  const json::object* d = value.if_object();
  // Also rejects a value that is no object: integer_at() then gives nothing, which differs from 2.
  // From here on d is not null.
  if (integer_at(d, "type") != application_command) return std::nullopt;
  const json::object* data = object_at(d, "data");
  auto id = decode_snowflake(d->if_contains("id"));
  auto application = decode_snowflake(d->if_contains("application_id"));
  auto channel = decode_snowflake(d->if_contains("channel_id"));
  const json::string* token = string_at(d, "token");
  const json::string* name = string_at(data, "name");
  auto type = integer_at(data, "type");
  // A missing data object leaves name and type empty and ends here, so data may be dereferenced
  // below.
  if (!id || !application || !channel || !token || !valid_interaction_token(*token) || !name || !type) return std::nullopt;

  Interaction interaction;
  interaction.id = *id;
  interaction.application_id = *application;
  interaction.token = std::string(*token);
  interaction.channel_id = *channel;
  interaction.command = std::string(*name);
  // Malformed permissions leave the field empty; they do not reject the command.
  interaction.app_permissions = permissions(string_at(d, "app_permissions"));
  // Zero or a negative limit counts as not sent, which also keeps the cast to unsigned from
  // producing a huge limit.
  if (const auto limit = integer_at(d, "attachment_size_limit"); limit && *limit > 0)
    interaction.attachment_size_limit = static_cast<std::uint64_t>(*limit);
  // The channel's own id decides: an object that names another is not this channel's state.
  if (const json::value* object = d->if_contains("channel"))
    if (auto state = decode_channel(*object); state && state->id == *channel) interaction.channel = std::move(*state);
  switch (*type) {
    case static_cast<int>(CommandType::chat_input): {
      interaction.command_type = CommandType::chat_input;
      const json::value* options = data->if_contains("options");
      // A command without options is valid, but options that are not an array reject it.
      if (options == nullptr) break;
      const json::array* list = options->if_array();
      if (list == nullptr) return std::nullopt;
      for (const json::value& option : *list) {
        const json::object* entry = option.if_object();
        const json::string* key = string_at(entry, "name");
        const json::string* text = string_at(entry, "value");
        // The declared type must match as well as the value's kind. An entry that does not fit is
        // skipped, not an error: {"name":"n","type":4,"value":5} fails here and lands in
        // integer_options as ("n", 5).
        if (key && text && integer_at(entry, "type") == string_option)
          interaction.string_options.emplace_back(std::string(*key), std::string(*text));
        const auto number = integer_at(entry, "value");
        if (key && number && integer_at(entry, "type") == integer_option)
          interaction.integer_options.emplace_back(std::string(*key), *number);
      }
      break;
    }
    case static_cast<int>(CommandType::message): {
      interaction.command_type = CommandType::message;
      const json::string* target = string_at(data, "target_id");
      const json::object* messages = object_at(object_at(data, "resolved"), "messages");
      const json::value* message = target && messages ? messages->if_contains(*target) : nullptr;
      // The target is required: a message command whose message is missing from the resolved ones,
      // or does not decode, is rejected.
      if (message == nullptr) return std::nullopt;
      interaction.target = decode_message(*message);
      if (!interaction.target) return std::nullopt;
      break;
    }
    default:  // user commands: the bot registers none
      return std::nullopt;
  }
  return interaction;
}

std::chrono::system_clock::time_point snowflake_time(Snowflake id) {
  constexpr std::chrono::milliseconds discord_epoch{1'420'070'400'000};
  // The low 22 bits are dropped: id 4194304000 is 1000 shifted left by 22, so one second after the
  // epoch.
  return std::chrono::system_clock::time_point{discord_epoch + std::chrono::milliseconds{id >> 22}};
}

bool refused_as_acknowledged(unsigned status, std::string_view body) {
  constexpr std::int64_t acknowledged_code = 40060;
  if (status != 400) return false;
  boost::system::error_code ec;
  // The overload with an error code does not throw, so a body that is not JSON simply gives false.
  const json::value value = json::parse(body, ec);
  return !ec && integer_at(value.if_object(), "code") == acknowledged_code;
}

std::string response_edit(std::string_view content) {
  // serialize() adds the quotes and escapes the content, so text holding a quote or line break
  // cannot end the JSON string early.
  return R"({"allowed_mentions":{"parse":[]},"content":)" + json::serialize(json::string_view(content)) + "}";
}

}  // namespace corvane::discord
