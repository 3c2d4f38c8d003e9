/*
 * Builds the command set that Handler::ready compares with Discord's and registers on a
 * difference, words a finished command's counts, and tells when message text is out of reach.
 */
#include "handler/commands.h"

#include "discord/gateway_session.h"

#include <fmt/format.h>

namespace corvane::handler {

std::vector<discord::ApplicationCommand> wanted_commands(unsigned pages) {
  using discord::CommandType;
  // The slash command must stay second: the `pages` option below is added to commands[1].
  std::vector<discord::ApplicationCommand> commands = {
      {CommandType::message, std::string(message_command_name), "", {}},
      {CommandType::chat_input,
       std::string(slash_command_name),
       "Repost the images of pixiv artwork links",
       {{discord::string_option_type, std::string(links_option_name), "One or more pixiv artwork links", true}}},
  };
  // One page is today's set exactly: nothing to register anew.
  if (pages > 1)
    commands[1].options.push_back({discord::integer_option_type, std::string(pages_option_name),
                                   "How many pages of each work to post", false, 1, pages});
  return commands;
}

std::string summary(std::size_t images, std::size_t links) {
  // Only exactly 1 is singular, so zero reads "0 images from 1 link".
  return fmt::format("{} image{} from {} link{}", images, images == 1 ? "" : "s", links, links == 1 ? "" : "s");
}

bool commands_only(bool commands, discord::ApiVersion version, std::uint64_t intents) {
  // On another version the result is false even when the intent bit is missing.
  return commands && version == discord::ApiVersion::v10 && (intents & discord::message_content_intent) == 0;
}

}  // namespace corvane::handler
