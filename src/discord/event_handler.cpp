/*
 * Gives a client's optional parts their defaults: event callbacks that finish at once without
 * effect, and a channel lookup that answers with an error.
 */
#include "discord/event_handler.h"

#include <stdexcept>

namespace corvane::discord {

bool EventHandler::wants(const Message&) const { return true; }
boost::asio::awaitable<void> EventHandler::message(Context, Message) { co_return; }
boost::asio::awaitable<void> EventHandler::interaction(Context, Interaction) { co_return; }
boost::asio::awaitable<void> EventHandler::ready(Context, ReadyInfo) { co_return; }

boost::asio::awaitable<DiscordResult<std::optional<ChannelEntry>>> Rest::get_channel(Snowflake) {
  co_return Error{"this client does not look channels up", {}};
}

// Boost.System calls this when value() is asked of a failed result; only the description survives.
void throw_exception_from_error(const Error& error, const boost::source_location&) {
  throw std::runtime_error(error.description);
}

}  // namespace corvane::discord
