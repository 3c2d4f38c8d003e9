/*
 * Prepares a Node.js bot for the benchmark's rounds: copies its folder to a scratch place,
 * installs its packages there when needed, and describes how to start it. install_reference comes
 * first, since reference_program builds the command from the paths it returns. A failed step it
 * checks ends the whole process through fail. npm ci downloads packages, so the install has to run
 * before the process enters its private network namespace.
 */
#include "reference_bot.h"
#include "support/child_process.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace corvane::bench {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "load_bench: the reference bot: %s\n", why.c_str());
  std::exit(1);
}

// A file that cannot be opened reads as empty text, so a scratch folder without a lock differs
// from any source lock that has content.
std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// `name` in a folder of $PATH, as a shell would find it.
std::string on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
  for (std::size_t start = 0; start <= folders.size();) {
    // The min turns "no more colons" into the end of the last folder: in "/usr/bin:/bin" the ends
    // are 8 and 13, and start then becomes 14, which stops the loop.
    const auto end = std::min(folders.find(':', start), folders.size());
    const fs::path candidate = fs::path(folders.substr(start, end - start)) / name;
    if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    start = end + 1;
  }
  fail(name + " is not on PATH");
}

// Runs `argv` to its end; its output when it succeeded.
std::string run(std::vector<std::string> argv, std::chrono::seconds bound) {
  // Needs at least two entries in argv, as the failure message names the command by argv[1].
  test::ChildProcess child(argv);
  const auto status = child.wait_exit(bound);
  if (!status || *status != 0)
    fail(argv[1] + " failed (" + (status ? std::to_string(*status) : "timed out") + "): " + child.err());
  return child.out();
}

}  // namespace

std::string default_reference_scratch() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  // An empty variable counts as unset, so the root falls from XDG_CACHE_HOME to HOME/.cache and
  // then to /root/.cache.
  const fs::path root = cache && *cache ? fs::path(cache) : fs::path(home && *home ? home : "/root") / ".cache";
  return (root / "corvane-load-bench" / "reference").string();
}

ReferenceInstall install_reference(const std::string& source, const std::string& scratch) {
  const fs::path from = fs::absolute(source), to = fs::absolute(scratch);
  if (!fs::exists(from / "bot.js") || !fs::exists(from / "package-lock.json"))
    fail(from.string() + " holds no bot.js and package-lock.json");
  // The locks are compared before the copy below replaces the scratch one; afterwards they would
  // always match and changed packages would not be installed.
  const std::string lock = file_text(from / "package-lock.json");
  // npm ci empties node_modules first and writes its own record of the tree last.
  const bool installed =
      fs::exists(to / "node_modules" / ".package-lock.json") && file_text(to / "package-lock.json") == lock;
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) fail("cannot make " + to.string() + ": " + ec.message());
  // Its own files afresh every time (bot.js may have changed); the packages only with the lock.
  for (auto it = fs::recursive_directory_iterator(from); it != fs::recursive_directory_iterator(); ++it) {
    // The source's own node_modules stays out, so the scratch folder holds only what npm ci put
    // there.
    if (it->path().filename() == "node_modules") {
      it.disable_recursion_pending();
      continue;
    }
    const fs::path target = to / fs::relative(it->path(), from);
    if (it->is_directory()) {
      fs::create_directories(target);
    } else if (it->is_regular_file()) {
      fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing);
      // Adding owner write lets a later run overwrite the copy of a read-only source file.
      fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add);
    }
  }
  ReferenceInstall install{on_path("node"), (to / "bot.js").string(), {}};
  if (!installed) {
    std::printf("reference bot: npm ci in %s\n", to.c_str());
    // Flushed so that the line is seen before an install that may take up to ten minutes.
    std::fflush(stdout);
    run({on_path("npm"), "ci", "--prefix", to.string(), "--no-audit", "--no-fund"}, std::chrono::seconds(600));
  }
  install.version = run({install.node, "--version"}, std::chrono::seconds(30));
  while (!install.version.empty() && (install.version.back() == '\n' || install.version.back() == '\r'))
    install.version.pop_back();
  return install;
}

BotProgram reference_program(const ReferenceInstall& install, const std::string& ca_file) {
  // Node adds this CA file to its built-in roots, so the test CA alone is enough here, and the v10
  // form makes read_post demand a matching attachments list.
  return {"discord.js", {install.node, install.script}, {"NODE_EXTRA_CA_CERTS=" + ca_file}, false,
          PostForm::v10_attachments, "Logged in as"};
}

}  // namespace corvane::bench
