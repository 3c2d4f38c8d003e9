#include "discord/event_handler.h"

namespace corvane::discord {

boost::asio::awaitable<void> EventHandler::message(Context, Message) { co_return; }

}  // namespace corvane::discord
