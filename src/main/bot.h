// The bot's body: the Discord client with the artwork handler, from build to stop.
#pragma once

#include "main/startup.h"

namespace corvane {

// Builds what every handling of the process shares (the trust roots found and loaded once; the
// fetch transport with its TLS context and proxies; Discord's TLS context) and reads the
// monitoring settings, on the calling thread, which must be the main thread before the runtime's
// workers start, and returns the body that runs over it: it starts what the monitoring settings
// ask for (a bad or busy address is a fatal error), connects to the Redis that CORVANE_REDIS_URL
// names (out of reach: a fatal error), builds the Discord client for the token with one Handler,
// starts it and waits until it stops.
startup::BotBody make_bot_body();

}  // namespace corvane
