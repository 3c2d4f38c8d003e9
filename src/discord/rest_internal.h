// What the client needs of its own REST handle beyond the public operations.
#pragma once

#include "discord/rest.h"

namespace corvane::discord {

// GET /api/v8/gateway on a handle made by make_rest: the "url" member of the answer, or an error
// whose description suits a developer (the status and Discord's message, or the connection error).
boost::asio::awaitable<DiscordResult<std::string>> get_gateway_url(const std::shared_ptr<Rest>& rest);

}  // namespace corvane::discord
