// The reference bot (the same behaviour written with Node.js and discord.js), installed into a
// scratch copy of its folder so that its source folder stays as it is, and run beside Corvane.
#pragma once

#include "bot_round.h"

#include <string>

namespace corvane::bench {

struct ReferenceInstall {
  std::string node;    // the node binary
  std::string script;  // bot.js in the scratch copy
  std::string version; // node's
};

// Copies the folder `source` (which holds bot.js and package-lock.json) into the scratch folder
// `scratch`, then installs its packages there with `npm ci`, unless the copy's installed
// package-lock.json is already the same. Needs the network: call it before the private one.
// Exits with a message when it cannot.
ReferenceInstall install_reference(const std::string& source, const std::string& scratch);

// The scratch folder of the reference bot: $XDG_CACHE_HOME (or ~/.cache) /corvane-load-bench/reference.
std::string default_reference_scratch();

// How a round runs the installed reference: trusting the test CA at `ca_file`, its REST cap lifted.
BotProgram reference_program(const ReferenceInstall& install, const std::string& ca_file);

}  // namespace corvane::bench
