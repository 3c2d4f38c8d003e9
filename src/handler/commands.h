// The bot's application commands: the message command and the slash command that run a ".p"
// request without reading message content, the set registered with Discord, and the answer's text.
#pragma once

#include "discord/api_version.h"
#include "discord/application_commands.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::handler {

inline constexpr std::string_view message_command_name = "Repost pixiv images";
inline constexpr std::string_view slash_command_name = "pixiv";
inline constexpr std::string_view links_option_name = "links";
inline constexpr std::string_view pages_option_name = "pages";

// An interaction's token is good for 15 minutes. A handling gets all but the last of them, which
// is kept for its answer.
inline constexpr std::chrono::seconds max_command_time{14 * 60};

struct CommandSettings {
  bool enabled = false;  // CORVANE_COMMANDS
  std::chrono::seconds time_limit = max_command_time;  // CORVANE_COMMAND_TIMEOUT
};

// The global commands the bot registers. With more than one page a work (`pages`, the most),
// /pixiv also takes the optional integer `pages`, from 1 to that.
std::vector<discord::ApplicationCommand> wanted_commands(unsigned pages = 1);

// The answer when the links were read: "2 images from 1 link", "1 image from 3 links".
std::string summary(std::size_t images, std::size_t links);

// The answer when the message or the option held no artwork link.
inline constexpr std::string_view no_links_answer = "No pixiv artwork links found.";

// Whether to tell operators, once, that ".p" cannot work: the commands are on, and the identify
// (on version 10, where message text needs it) does not ask for Message Content.
bool commands_only(bool commands, discord::ApiVersion version, std::uint64_t intents);

}  // namespace corvane::handler
