/*
 * Takes the process from its arguments to an exit status. `run` builds the runtime, spawns
 * `start_up` on its executor and blocks on a future; `start_up` parses the command line, installs
 * the logger and awaits the bot's body. Their result travels back as an Exit, which is printed
 * only after the runtime has shut down. A runtime that cannot be built is reported at once
 * instead.
 */
#include "main/startup.h"

#include "logging/journal.h"
#include "logging/log.h"
#include "logging/logger.h"
#include "main/command_line.h"
#include "main/fatal_report.h"
#include "runtime/runtime.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/system/system_error.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string_view>
#include <system_error>

namespace corvane::startup {
namespace {

// What the process writes and returns once the runtime is down.
struct Exit {
  int status = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

// A program started with a standard descriptor closed would otherwise hand that number to the
// first file or socket it opens, and write its console output there.
void keep_standard_descriptors_open() {
  // Upwards, because open() takes the lowest free number: with 0 in place, a closed 1 is filled by
  // the open itself. The dup2 serves only when a lower number stayed closed.
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      ::dup2(null, fd);
      ::close(null);
    }
  }
}

// Empty text writes nothing, so `run` can call this for both streams although an Exit fills one at
// most.
void emit(int fd, std::string_view text) {
  if (text.empty()) return;
  if (fd == STDERR_FILENO)
    logging::write_error_output(text, std::chrono::seconds(10));
  else
    logging::LineSink(fd, std::chrono::seconds(10)).write_line(text);
}

// ENOENT, for example, reads "No such file or directory (os error 2)".
std::string os_error(const std::error_code& code) {
  return fmt::format("{} (os error {})", code.message(), code.value());
}

// One overload for each alternative of BodyOutcome: a new alternative does not compile until it
// has its own here.
Exit ended(BodyOutcome outcome) {
  struct Visitor {
    Exit operator()(Stopped) const { return {}; }
    Exit operator()(const Fatal& f) const { return {f.status, {}, fatal_report(f.description, f.causes)}; }
    Exit operator()(const ClientBuildFailed& f) const {
      return {f.status, {},
              abnormal_end("building the Discord client", "Error creating client: " + f.description)};
    }
  };
  return std::visit(Visitor{}, std::move(outcome));
}

// `argv` and `body` are borrowed across suspensions. They stay valid because `run` waits for this
// coroutine to finish before it returns.
boost::asio::awaitable<Exit> start_up(std::vector<std::string_view> args, char** argv,
                                      const BotBody& body) {
  const cli::Outcome parsed = cli::parse(args);
  switch (parsed.kind) {
    case cli::Outcome::Kind::help:
    case cli::Outcome::Kind::version:
      co_return Exit{0, cli::render(parsed.message, false), {}};
    case cli::Outcome::Kind::error: {
      const bool colour = cli::colour_errors(::isatty(STDERR_FILENO) == 1, std::getenv("TERM"));
      co_return Exit{1, {}, cli::render(parsed.message, colour)};
    }
    case cli::Outcome::Kind::run:
      break;
  }
  if (auto failure = logging::install(logging::Level::info))
    co_return Exit{1, {}, fatal_report(*failure, {})};

  // Copied before the scrub, which zeroes the very bytes that the views in `args` point into.
  std::string token = parsed.token;
  scrub_argument(argv[parsed.token_index]);
  co_return ended(co_await body(std::move(token)));
}

// Rethrows to get at the message; anything not derived from std::exception keeps the default text.
Exit thrown(std::exception_ptr error) {
  std::string what = "unknown exception";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  return {101, {}, abnormal_end("running the bot", what)};
}

}  // namespace

// explicit_bzero, since a compiler may drop a plain memset whose result is never read.
void scrub_argument(char* argument) { ::explicit_bzero(argument, std::strlen(argument)); }

int run(int argc, char** argv, const BotBody& body, const Options& options) {
  // Before the runtime, whose own descriptors could otherwise land on 0 to 2.
  keep_standard_descriptors_open();

  std::unique_ptr<Runtime> runtime;
  try {
    runtime = options.make_runtime ? options.make_runtime() : std::make_unique<Runtime>();
  } catch (const boost::system::system_error& e) {
    // boost::system::system_error does not derive from std::system_error, hence two handlers; its
    // code converts to the std::error_code that `os_error` takes.
    emit(STDERR_FILENO, abnormal_end("building the async runtime", os_error(e.code())));
    return 101;
  } catch (const std::system_error& e) {
    emit(STDERR_FILENO, abnormal_end("building the async runtime", os_error(e.code())));
    return 101;
  }

  std::vector<std::string_view> args(argv, argv + argc);
  std::promise<Exit> done;
  std::future<Exit> exit_future = done.get_future();
  boost::asio::co_spawn(runtime->executor(), start_up(std::move(args), argv, body),
                        [&done](std::exception_ptr error, Exit exit) {
                          // An exception becomes an Exit here, so the get() below has none to
                          // rethrow.
                          done.set_value(error ? thrown(error) : std::move(exit));
                        });
  Exit exit = exit_future.get();
  runtime->shutdown();
  // Kept, stopped, until the process ends: a blocking job still running (a host-name lookup of a
  // handling) may yet post its completion to the runtime's io_context.
  static Runtime* const stopped = runtime.release();
  (void)stopped;

  emit(STDOUT_FILENO, exit.out);
  emit(STDERR_FILENO, exit.err);
  return exit.status;
}

}  // namespace corvane::startup
