// A corvane whose bot body is chosen by CORVANE_PROBE_BODY, to test the start-up frame as a
// process: exit statuses, reports, the argument scrub and the installed logger.
#include "logging/log.h"
#include "runtime/runtime.h"
#include "main/startup.h"

#include <boost/system/system_error.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

using corvane::startup::BodyOutcome;

namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

void print(const std::string& text) {
  if (::write(STDOUT_FILENO, text.data(), text.size()) < 0) std::abort();
}

boost::asio::awaitable<BodyOutcome> body(std::string token) {
  const std::string mode = env("CORVANE_PROBE_BODY");
  if (mode == "fatal")
    co_return corvane::startup::Fatal{"Sent invalid authentication", {"Sent invalid authentication"}};
  if (mode == "fatal-chain")
    co_return corvane::startup::Fatal{"outer", {"middle\nsecond line", "root"}};
  if (mode == "build-fails")
    co_return corvane::startup::ClientBuildFailed{"HTTP 401 Unauthorized"};
  if (mode == "throws") throw std::runtime_error("boom");
  if (mode == "show-token") {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string cmdline{std::istreambuf_iterator<char>(in), {}};
    print("token=[" + token + "] cmdline=[" + cmdline + "]");
  }
  if (mode == "log") {
    corvane::logging::info("Sent {}", 123);
    corvane::logging::warn("Failed to parse json: {}", "line 1\nline 2");
    corvane::logging::debug("never {}", "written");
    corvane::logging::log(corvane::logging::Level::error, "", std::nullopt, "{}", "anonymous");
  }
  co_return corvane::startup::Stopped{};
}

}  // namespace

int main(int argc, char** argv) {
  // As systemd does for a service whose output goes to the journal: JOURNAL_STREAM names the
  // stream that standard output (or error) is.
  if (const std::string stream = env("CORVANE_PROBE_JOURNAL"); !stream.empty()) {
    struct stat st {};
    if (::fstat(stream == "stderr" ? STDERR_FILENO : STDOUT_FILENO, &st) != 0) std::abort();
    const std::string value = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    ::setenv("JOURNAL_STREAM", value.c_str(), 1);
  }
  if (env("CORVANE_PROBE_PREINSTALL") == "1") (void)corvane::logging::install(corvane::logging::Level::info);
  corvane::startup::Options options;
  if (env("CORVANE_PROBE_RUNTIME") == "fail")
    options.make_runtime = []() -> std::unique_ptr<corvane::Runtime> {
      throw boost::system::system_error(boost::system::error_code(EAGAIN, boost::system::system_category()),
                                        "creating threads");
    };
  return corvane::startup::run(argc, argv, body, options);
}
