// Discord's interactions, free of I/O: what an INTERACTION_CREATE of an application command
// carries that the bot reads, and the texts it answers with.
#pragma once

#include "discord/channels.h"
#include "discord/model.h"

#include <boost/json/fwd.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::discord {

// Application command types (data.type).
enum class CommandType : int { chat_input = 1, user = 2, message = 3 };

// An application command invoked by a user (interaction type 2): only the fields the bot reads.
struct Interaction {
  Snowflake id = 0;
  Snowflake application_id = 0;
  // Goes into request paths: of the shape valid_interaction_token() accepts (checked when decoded).
  std::string token;
  Snowflake channel_id = 0;
  CommandType command_type = CommandType::chat_input;
  std::string command;  // data.name
  // A message command's target: data.resolved.messages[data.target_id].
  std::optional<Message> target;
  // A slash command's top-level string options, by name, in the order given.
  std::vector<std::pair<std::string, std::string>> string_options;
  // A slash command's top-level integer options, by name, in the order given.
  std::vector<std::pair<std::string, std::int64_t>> integer_options;
  // The bot's permissions in the channel (app_permissions), when Discord sent them.
  std::optional<std::uint64_t> app_permissions;
  // The largest file, in bytes, that the answer may attach (attachment_size_limit), when Discord
  // sent it: the server's boost level raises it.
  std::optional<std::uint64_t> attachment_size_limit;
  // The channel it was invoked in (the `channel` object: its type, age-restricted flag and
  // parent), when Discord sent it.
  std::optional<ChannelEntry> channel;

  // The value of the string option `name`, when given.
  std::optional<std::string_view> option(std::string_view name) const;
  // The value of the integer option `name`, when given.
  std::optional<std::int64_t> integer(std::string_view name) const;
};

inline constexpr std::uint64_t manage_messages_permission = std::uint64_t{1} << 13;

// An interaction token is a path segment of every answer: a letter or digit, then letters,
// digits, '.', '_' and '-' (at most 1024 in all) pass, so that no token can lead a request
// elsewhere ("/", "?", "%2F", "." or "..").
bool valid_interaction_token(std::string_view token);

// The `d` of INTERACTION_CREATE. Empty for other interaction types (pings, components,
// autocomplete, modals) and for an application command without the fields above, or whose token
// could change the path of a request.
std::optional<Interaction> decode_interaction(const boost::json::value& data);

// An interaction's token, and so its answers, last this long from the interaction's creation.
inline constexpr std::chrono::minutes interaction_token_lifetime{15};

// When Discord made the interaction (or any object) of this id: the id's top 42 bits count
// milliseconds from Discord's epoch, the start of 2015.
std::chrono::system_clock::time_point snowflake_time(Snowflake id);

// The description of a callback that Discord refuses because the interaction is acknowledged
// already (by an earlier process whose handling a stop or a crash cut): its error code 40060.
inline constexpr std::string_view already_acknowledged = "Interaction has already been acknowledged.";
bool refused_as_acknowledged(unsigned status, std::string_view body);

// The interaction callback that acknowledges a command at once and shows the user that the bot
// is thinking (type 5, a deferred message); the answer follows by editing the original response.
inline constexpr std::string_view deferred_response = R"({"type":5})";

// The JSON body that sets the original response's text, with no mention notifying anyone.
std::string response_edit(std::string_view content);

}  // namespace corvane::discord
