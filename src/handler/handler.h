// The bot's event handler: expands the artwork links of ".p" messages.
#pragma once

#include "discord/event_handler.h"

namespace corvane {

class Handler final : public discord::EventHandler {
 public:
  boost::asio::awaitable<void> message(discord::Context context, discord::Message message) override;
};

}  // namespace corvane
