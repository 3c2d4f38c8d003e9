// Start-up: builds the runtime, reads the command line, installs the logger and runs the bot.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace corvane {
class Runtime;
}

namespace corvane::startup {

// How the bot's body ended.
struct Stopped {};  // the Discord client stopped without an error
struct Fatal {      // the Discord client stopped with an error
  std::string description;
  std::vector<std::string> causes;  // nearest first
};
struct ClientBuildFailed {  // the Discord client could not be built
  std::string description;
};
using BodyOutcome = std::variant<Stopped, Fatal, ClientBuildFailed>;

// Builds and starts the Discord client with the TOKEN value and waits until it stops. Runs on the
// runtime's executor.
using BotBody = std::function<boost::asio::awaitable<BodyOutcome>(std::string token)>;

struct Options {
  // Makes the runtime; unset, a Runtime with worker_thread_count() threads. May throw
  // boost::system::system_error or std::system_error when the OS refuses it.
  std::function<std::unique_ptr<Runtime>()> make_runtime;
};

// The process from start to exit status: 0 for help, version or a clean stop; 1 for a
// command-line error or a fatal error report; 101 when the runtime or the client cannot be built
// (or the body throws).
int run(int argc, char** argv, const BotBody& body, const Options& options = {});

// Overwrites an argument's bytes in place, so that ps and /proc/PID/cmdline no longer show it.
void scrub_argument(char* argument);

}  // namespace corvane::startup
