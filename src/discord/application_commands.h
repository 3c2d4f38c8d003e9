// A bot's global application commands, free of I/O: the set it wants, as the JSON of a bulk
// overwrite, and whether the set Discord holds already is that one.
#pragma once

#include "discord/interaction.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::discord {

// Option types (the ones the bot uses).
inline constexpr int string_option_type = 3;
inline constexpr int integer_option_type = 4;

struct CommandOption {
  int type = string_option_type;
  std::string name;
  std::string description;
  bool required = false;
  // The bounds of an integer option's value, when it has them.
  std::optional<std::int64_t> min_value;
  std::optional<std::int64_t> max_value;

  friend bool operator==(const CommandOption&, const CommandOption&) = default;
};

// What decides how a command looks and works. What Discord adds (ids, versions, permissions,
// localisations) is left out, so that it never makes two sets differ.
struct ApplicationCommand {
  CommandType type = CommandType::chat_input;
  std::string name;
  std::string description;  // empty for message and user commands
  std::vector<CommandOption> options;

  friend bool operator==(const ApplicationCommand&, const ApplicationCommand&) = default;
};

// The body of PUT /applications/{id}/commands: a JSON array of the commands, compact, members
// in a fixed order.
std::string commands_json(const std::vector<ApplicationCommand>& commands);

// The answer of GET /applications/{id}/commands. Discord's defaults fill what it leaves out (a
// command without "type" is a slash command; an option without "required" is optional). Empty
// when the text is not an array of commands.
std::optional<std::vector<ApplicationCommand>> decode_commands(std::string_view json);

// True when both hold the same commands, in any order (Discord does not promise one); the
// options of a command keep theirs, which users see.
bool same_commands(std::vector<ApplicationCommand> a, std::vector<ApplicationCommand> b);

}  // namespace corvane::discord
