// What the client needs of its own REST handle beyond the public operations.
#pragma once

#include "discord/api_version.h"
#include "discord/rest.h"

namespace corvane::discord {

// GET /api/v8/gateway on a handle made by make_rest: the "url" member of the answer, or an error
// whose description suits a developer (the status and Discord's message, or the connection error).
// A 400 there means Discord has switched version 8 off: the handle moves to version 10 and asks
// /api/v10/gateway instead.
boost::asio::awaitable<DiscordResult<std::string>> get_gateway_url(const std::shared_ptr<Rest>& rest);

// GET /api/v8/gateway/bot likewise: the address, the recommended shard count and the session
// start limit. The same 400 moves the handle to version 10.
boost::asio::awaitable<DiscordResult<GatewayBot>> get_gateway_bot(const std::shared_ptr<Rest>& rest);

// The API version of a handle made by make_rest (8 for any other handle).
ApiVersion api_version(const Rest& rest);
// From now on every request of the handle goes to version 10's paths and forms.
void move_to_api_v10(Rest& rest);

}  // namespace corvane::discord
