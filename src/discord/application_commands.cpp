/*
 * Turns command sets into the JSON array Discord takes, reads such an array back into the same
 * structs, and compares two sets. Reading goes from the array through decode_command to
 * decode_option, and a failure at any depth gives up the whole array, so that a caller does not
 * compare against a partial set. Writing and reading agree on what may be left out: empty options
 * and unset bounds are omitted and read back as empty and unset. No state is kept between calls.
 */
#include "discord/application_commands.h"

#include <boost/json.hpp>

#include <algorithm>
#include <tuple>

namespace corvane::discord {
namespace {

namespace json = boost::json;

// Takes the pointer if_contains gives, so a missing member and a member of another type both yield
// nothing. A double is not rounded: 4.0 is refused. An unsigned value passes up to INT64_MAX,
// since a larger one has no int64 form.
std::optional<std::int64_t> integer(const json::value* value) {
  if (value == nullptr) return std::nullopt;
  if (const auto* i = value->if_int64()) return *i;
  if (const auto* u = value->if_uint64(); u && *u <= INT64_MAX) return static_cast<std::int64_t>(*u);
  return std::nullopt;
}

// A string member, "" when absent or null; empty when it is something else.
std::optional<std::string> text(const json::object& object, std::string_view key) {
  const json::value* value = object.if_contains(key);
  if (value == nullptr || value->is_null()) return std::string{};
  if (const auto* s = value->if_string()) return std::string(*s);
  return std::nullopt;
}

std::optional<CommandOption> decode_option(const json::value& value) {
  const json::object* object = value.if_object();
  if (object == nullptr) return std::nullopt;
  CommandOption option;
  auto type = integer(object->if_contains("type"));
  auto name = text(*object, "name");
  auto description = text(*object, "description");
  // An absent type fails here, while an absent name or description has already become "" and
  // passes.
  if (!type || !name || !description) return std::nullopt;
  option.type = static_cast<int>(*type);
  option.name = std::move(*name);
  option.description = std::move(*description);
  if (const json::value* required = object->if_contains("required")) {
    if (!required->is_bool()) return std::nullopt;
    option.required = required->get_bool();
  }
  // Each key is paired with the member it fills. An absent or null bound stays unset, but a bound
  // that is no integer, such as 1.5, refuses the option and with it the whole set.
  for (auto [key, bound] : {std::pair{"min_value", &option.min_value}, std::pair{"max_value", &option.max_value}}) {
    const json::value* value = object->if_contains(key);
    if (value == nullptr || value->is_null()) continue;
    *bound = integer(value);
    if (!*bound) return std::nullopt;
  }
  return option;
}

std::optional<ApplicationCommand> decode_command(const json::value& value) {
  const json::object* object = value.if_object();
  if (object == nullptr) return std::nullopt;
  ApplicationCommand command;
  if (const json::value* type = object->if_contains("type")) {
    auto number = integer(type);
    if (!number) return std::nullopt;
    command.type = static_cast<CommandType>(*number);
  }
  auto name = text(*object, "name");
  auto description = text(*object, "description");
  if (!name || !description) return std::nullopt;
  command.name = std::move(*name);
  command.description = std::move(*description);
  // Absent, null and [] all leave the options empty, so the three compare equal.
  if (const json::value* options = object->if_contains("options"); options && !options->is_null()) {
    const json::array* list = options->if_array();
    if (list == nullptr) return std::nullopt;
    for (const json::value& entry : *list) {
      auto option = decode_option(entry);
      if (!option) return std::nullopt;
      command.options.push_back(std::move(*option));
    }
  }
  return command;
}

}  // namespace

// "required" is written even when false; reading it back gives the same option as one without the
// member.
std::string commands_json(const std::vector<ApplicationCommand>& commands) {
  json::array list;
  for (const ApplicationCommand& command : commands) {
    json::object object;
    object["type"] = static_cast<int>(command.type);
    object["name"] = command.name;
    // Message and user commands take no description: Discord refuses a non-empty one.
    if (command.type == CommandType::chat_input) object["description"] = command.description;
    if (!command.options.empty()) {
      json::array options;
      for (const CommandOption& option : command.options) {
        json::object entry{{"type", option.type},
                           {"name", option.name},
                           {"description", option.description},
                           {"required", option.required}};
        if (option.min_value) entry["min_value"] = *option.min_value;
        if (option.max_value) entry["max_value"] = *option.max_value;
        options.push_back(std::move(entry));
      }
      object["options"] = std::move(options);
    }
    list.push_back(std::move(object));
  }
  return json::serialize(list);
}

std::optional<std::vector<ApplicationCommand>> decode_commands(std::string_view text) {
  boost::system::error_code ec;
  json::value value = json::parse(text, ec);
  // A parse error and a value that is no array end the same way. The list points into `value`,
  // which has to outlive the loop.
  const json::array* list = ec ? nullptr : value.if_array();
  if (list == nullptr) return std::nullopt;
  std::vector<ApplicationCommand> commands;
  for (const json::value& entry : *list) {
    auto command = decode_command(entry);
    if (!command) return std::nullopt;
    commands.push_back(std::move(*command));
  }
  return commands;
}

// Takes copies because it sorts them: {ping, help} and {help, ping} both become {help, ping} and
// compare equal. std::sort is not stable, so the result relies on each type and name pair
// occurring once per set.
bool same_commands(std::vector<ApplicationCommand> a, std::vector<ApplicationCommand> b) {
  // A command is known by its type and name: Discord allows one of each.
  auto by_key = [](const ApplicationCommand& x, const ApplicationCommand& y) {
    return std::tie(x.type, x.name) < std::tie(y.type, y.name);
  };
  std::sort(a.begin(), a.end(), by_key);
  std::sort(b.begin(), b.end(), by_key);
  return a == b;
}

}  // namespace corvane::discord
