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

// The exit statuses of failures that starting again cannot mend, beside 1 (a fatal error) and
// 101 (an abnormal end): service managers are told not to restart after them.
inline constexpr int bad_setting_status = 2;
inline constexpr int refused_token_status = 3;
inline constexpr int refused_intents_status = 4;

// How the bot's body ended.
struct Stopped {};  // the Discord client stopped without an error, or a stop came during start-up
struct Fatal {      // the start failed, or the Discord client stopped with an error
  std::string description;
  std::vector<std::string> causes;  // nearest first
  int status = 1;
};
struct ClientBuildFailed {  // the Discord client could not be built
  std::string description;
  int status = 101;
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
// command-line error; the outcome's status for a fatal error report or a client that cannot be
// built; 101 when the runtime cannot be built (or the body throws).
int run(int argc, char** argv, const BotBody& body, const Options& options = {});

// Overwrites an argument's bytes in place, so that ps and /proc/PID/cmdline no longer show it.
void scrub_argument(char* argument);

}  // namespace corvane::startup
