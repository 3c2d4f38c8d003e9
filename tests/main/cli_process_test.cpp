// The command line as a user meets it: the built executable, its output streams and exit status.
#include "process.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::test {
namespace {

const std::string help_screen =
    "Corvane 0.1\n"
    "Wren Calder <wren.calder@corvane.dev>\n"
    "\n"
    "USAGE:\n"
    "    mybot <TOKEN>\n"
    "\n"
    "FLAGS:\n"
    "    -h, --help       Prints help information\n"
    "    -V, --version    Prints version information\n"
    "\n"
    "ARGS:\n"
    "    <TOKEN>    Discord bot token\n"
    "\n"
    "Settings, log lines and exit statuses: man 8 corvane\n";

const std::string usage_tail =
    "\n"
    "USAGE:\n"
    "    mybot <TOKEN>\n"
    "\n"
    "For more information try --help\n";

const std::string missing_token =
    "error: The following required arguments were not provided:\n"
    "    <TOKEN>\n" +
    usage_tail;

std::string unexpected(const std::string& argument, const std::string& suggestion = "") {
  std::string text = "error: Found argument '" + argument +
                     "' which wasn't expected, or isn't valid in this context\n";
  if (!suggestion.empty()) text += "\tDid you mean --" + suggestion + "?\n";
  return text + usage_tail;
}

Finished corvane(std::vector<std::string> args, std::string argv0 = "/opt/bot/mybot",
                 std::vector<std::string> env = {"TERM=xterm"}, bool terminal = false) {
  const Stream stream = terminal ? Stream::terminal : Stream::pipe;
  Launch launch{corvane_path(), {std::move(argv0)}, std::move(env), stream, stream};
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  return run_process(launch);
}

// The beginning of the diagnostic when the Discord client cannot be built.
const std::string client_build = "Abnormal end while building the Discord client: Error creating client: ";

struct Case {
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
};

TEST(CommandLine, OutputsAndExitStatuses) {
  const std::vector<Case> cases = {
      {{}, 1, "", missing_token},
      {{"-h"}, 0, help_screen, ""},
      {{"--help"}, 0, help_screen, ""},
      {{"-h", "a", "b"}, 0, help_screen, ""},  // help ends parsing where it is read
      {{"--bogus", "-h"}, 1, "", unexpected("--bogus")},
      {{"-V"}, 0, "Corvane 0.1\n", ""},
      {{"--version"}, 0, "Corvane 0.1\n", ""},
      {{"-Vx"}, 0, "Corvane 0.1\n", ""},
      {{"token", "-V"}, 0, "Corvane 0.1\n", ""},
      {{"a", "b"}, 1, "", unexpected("b")},
      {{"a", "b", "-h"}, 1, "", unexpected("b")},
      {{"--hepl"}, 1, "", unexpected("--hepl", "help")},
      {{"--ver"}, 1, "", unexpected("--ver", "version")},
      {{"--token"}, 1, "", unexpected("--token")},
      {{"---help"}, 1, "", unexpected("---help", "help")},
      {{"-x"}, 1, "", unexpected("-x")},
      {{"-xh"}, 1, "", unexpected("-x")},
      {{"-\xc3\xa9"}, 1, "", unexpected("-\xc3\xa9")},
      {{"-\xff"}, 1, "", unexpected("-\xff")},
      // Accepted as the token: start-up goes on to build the Discord client, which this sandbox
      // cannot reach (or which refuses such a token).
      {{"--", "-h"}, 101, "", client_build},  // after "--" everything is the token
      {{"--", "--"}, 101, "", client_build},
      {{"-"}, 101, "", client_build},
      {{""}, 101, "", client_build},
      {{"\xff\xfe not utf-8"}, 101, "", client_build},
      {{"tok", "--", "x"}, 1, "", unexpected("x")},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    SCOPED_TRACE(label);
    const Finished f = corvane(c.args);
    EXPECT_EQ(f.status, c.status);
    EXPECT_EQ(f.out, c.out);
    if (c.err == client_build)
      EXPECT_TRUE(f.err.starts_with(client_build)) << f.err;
    else
      EXPECT_EQ(f.err, c.err);
  }
}

TEST(CommandLine, ExecutableNameFromTheProgramPath) {
  struct NameCase {
    std::string argv0;
    std::string title;  // first help line and version line
    std::string usage;  // usage line
  };
  const std::vector<NameCase> cases = {
      {"/opt/bot/mybot", "Corvane 0.1", "    mybot <TOKEN>"},
      {"./corvane", "Corvane 0.1", "    corvane <TOKEN>"},
      {"bin/my bot", "my-bot 0.1", "    my bot <TOKEN>"},
      {"/opt/a b c", "a-b-c 0.1", "    a b c <TOKEN>"},
      {"/opt/\xff\xfe", "Corvane 0.1", "    Corvane <TOKEN>"},
      {"", "Corvane 0.1", "    Corvane <TOKEN>"},
  };
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.argv0);
    const Finished help = corvane({"-h"}, c.argv0);
    EXPECT_EQ(help.out.substr(0, help.out.find('\n')), c.title);
    EXPECT_NE(help.out.find("\nUSAGE:\n" + c.usage + "\n"), std::string::npos) << help.out;
    EXPECT_EQ(corvane({"-V"}, c.argv0).out, c.title + "\n");
    EXPECT_NE(corvane({}, c.argv0).err.find("\nUSAGE:\n" + c.usage + "\n"), std::string::npos);
  }
}

TEST(CommandLine, ColoursOnlyOnATerminalWhoseTermIsNotDumb) {
  const std::string tail_coloured =
      "\nUSAGE:\n    mybot <TOKEN>\n\nFor more information try \x1b[32m--help\x1b[0m\n";
  const Finished missing = corvane({}, "/opt/bot/mybot", {"TERM=xterm"}, true);
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err,
            "\x1b[1;31merror:\x1b[0m The following required arguments were not provided:\n"
            "    \x1b[1;31m<TOKEN>\x1b[0m\n" +
                tail_coloured);

  const Finished suggested = corvane({"--hepl"}, "/opt/bot/mybot", {}, true);  // TERM unset
  EXPECT_EQ(suggested.err,
            "\x1b[1;31merror:\x1b[0m Found argument '\x1b[33m--hepl\x1b[0m' which wasn't "
            "expected, or isn't valid in this context\n"
            "\tDid you mean \x1b[32m--\x1b[0m\x1b[32mhelp\x1b[0m?\n" +
                tail_coloured);

  EXPECT_EQ(corvane({"--hepl"}, "/opt/bot/mybot", {"TERM=dumb"}, true).err,
            unexpected("--hepl", "help"));
  // The help screen is never coloured, even on a terminal.
  EXPECT_EQ(corvane({"-h"}, "/opt/bot/mybot", {"TERM=xterm"}, true).out, help_screen);
}

// A setting that cannot be read stops the bot before it reaches Discord; help and version do not
// read it.
TEST(Settings, AGlobalRateThatIsNoWholeNumberIsAFatalError) {
  for (const char* value : {"abc", "0", "2.5", "50 "}) {
    SCOPED_TRACE(value);
    const std::string setting = std::string("CORVANE_GLOBAL_RATE=") + value;
    const Finished f = corvane({"tok3n"}, "/opt/bot/mybot", {setting});
    EXPECT_EQ(f.status, 2);  // a bad setting: starting again cannot mend it
    EXPECT_EQ(f.out, "");
    EXPECT_EQ(f.err, "Error: CORVANE_GLOBAL_RATE must be a whole number of requests per second from 1 to "
                     "1000000, not \"" + std::string(value) + "\"\n");
    EXPECT_EQ(corvane({"-V"}, "/opt/bot/mybot", {setting}).status, 0);
  }
  // A good one: start-up goes on to the Discord client, which this sandbox cannot reach.
  EXPECT_TRUE(corvane({"tok3n"}, "/opt/bot/mybot", {"CORVANE_GLOBAL_RATE=1200"}).err.starts_with(client_build));
}

}  // namespace
}  // namespace corvane::test
