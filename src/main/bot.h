// The bot's body: the Discord client with the artwork handler, from build to stop.
#pragma once

#include "main/startup.h"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace corvane {

// Builds the Discord client for `token` with one Handler, starts it and waits until it stops.
boost::asio::awaitable<startup::BodyOutcome> run_bot(std::string token);

}  // namespace corvane
