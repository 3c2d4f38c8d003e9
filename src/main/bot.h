// The bot's body: the Discord client with the artwork handler, from build to stop.
#pragma once

#include "main/startup.h"

namespace corvane {

// Builds what every handling of the process shares (the fetch transport: trust roots found, CA
// bundle loaded, proxies read) on the calling thread, which must be the main thread before the
// runtime's workers start, and returns the body that runs over it: it builds the Discord client
// for the token with one Handler, starts it and waits until it stops.
startup::BotBody make_bot_body();

}  // namespace corvane
