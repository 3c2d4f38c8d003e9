// The start-up frame as a process: what each way of ending writes, and its exit status.
#include "process.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

namespace corvane::test {
namespace {

using namespace std::string_literals;

Finished probe(std::vector<std::string> env, std::vector<std::string> args = {"the-token"},
               Stream out = Stream::pipe) {
  Launch launch{CORVANE_STARTUP_PROBE, {"corvane"}, std::move(env), out, Stream::pipe};
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  return run_process(launch);
}

TEST(Startup, EndingsWriteTheirReportsAndStatuses) {
  struct Case {
    std::vector<std::string> env;
    int status;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"CORVANE_PROBE_BODY=stop"}, 0, ""},
      {{"CORVANE_PROBE_BODY=fatal"},
       1,
       "Error: Sent invalid authentication\n\nCaused by:\n    Sent invalid authentication\n"},
      {{"CORVANE_PROBE_BODY=fatal-chain"},
       1,
       "Error: outer\n\nCaused by:\n    0: middle\n       second line\n    1: root\n"},
      {{"CORVANE_PROBE_BODY=build-fails"},
       101,
       "Abnormal end while building the Discord client: Error creating client: HTTP 401 "
       "Unauthorized\n"},
      {{"CORVANE_PROBE_BODY=throws"}, 101, "Abnormal end while running the bot: boom\n"},
      {{"CORVANE_PROBE_PREINSTALL=1", "CORVANE_PROBE_BODY=fatal"},
       1,
       "Error: attempted to set a logger after the logging system was already initialized\n"},
      {{"CORVANE_PROBE_RUNTIME=fail"},
       101,
       "Abnormal end while building the async runtime: Resource temporarily unavailable (os "
       "error 11)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.back());
    const Finished f = probe(c.env);
    EXPECT_EQ(f.status, c.status);
    EXPECT_EQ(f.out, "");
    EXPECT_EQ(f.err, c.err);
  }
}

TEST(Startup, CommandLineEndsBeforeTheBody) {
  // The body would report a fatal error if it ran.
  const Finished help = probe({"CORVANE_PROBE_BODY=fatal"}, {"-h"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(probe({"CORVANE_PROBE_BODY=fatal"}, {}).status, 1);
}

TEST(Startup, TokenLeavesTheProcessArguments) {
  const Finished f = probe({"CORVANE_PROBE_BODY=show-token"}, {"--", "-secret token"});
  EXPECT_EQ(f.status, 0);
  const std::string scrubbed(std::string("-secret token").size(), '\0');
  EXPECT_EQ(f.out, "token=[-secret token] cmdline=[corvane\0--\0"s + scrubbed + "\0]"s);
}

TEST(Startup, LogLinesOnStandardOutput) {
  const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} )";
  const Finished plain = probe({"CORVANE_PROBE_BODY=log"});
  EXPECT_EQ(plain.status, 0);
  EXPECT_TRUE(std::regex_match(plain.out, std::regex(stamp + R"(INFO  \[corvane\] Sent 123\n)" +
                                                     stamp + R"(WARN  \[corvane\] Failed to parse json: line 1\nline 2\n)" +
                                                     stamp + R"(ERROR \[\] anonymous\n)")))
      << plain.out;

  // Colour follows standard output being a terminal, and NO_COLOR and CLICOLOR_FORCE.
  const Finished terminal = probe({"CORVANE_PROBE_BODY=log"}, {"t"}, Stream::terminal);
  EXPECT_NE(terminal.out.find(" \x1b[36mINFO \x1b[0m [corvane] Sent 123\n"),
            std::string::npos)
      << terminal.out;
  EXPECT_EQ(probe({"CORVANE_PROBE_BODY=log", "NO_COLOR="}, {"t"}, Stream::terminal).out.find('\x1b'),
            std::string::npos);
  EXPECT_NE(probe({"CORVANE_PROBE_BODY=log", "NO_COLOR=", "CLICOLOR_FORCE=1"}).out.find(
                "\x1b[33mWARN \x1b[0m [corvane]"),
            std::string::npos);
}

// Under journald (JOURNAL_STREAM names the stream) each line tells its priority; outside it the
// bytes stay as they are. Without the journal's own socket, as here, the stream is all there is.
TEST(Startup, JournalStreamLinesCarryTheirPriority) {
  if (::access("/run/systemd/journal/socket", F_OK) == 0)
    GTEST_SKIP() << "a journal runs here: records would go to it, not to the stream";
  const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} )";
  const Finished log = probe({"CORVANE_PROBE_BODY=log", "CORVANE_PROBE_JOURNAL=stdout"});
  EXPECT_EQ(log.status, 0);
  EXPECT_TRUE(std::regex_match(log.out, std::regex("<6>" + stamp + R"(INFO  \[corvane\] Sent 123\n)" +
                                                   "<4>" + stamp + R"(WARN  \[corvane\] Failed to parse json: line 1\n)" +
                                                   R"(<4>line 2\n)" + "<3>" + stamp + R"(ERROR \[\] anonymous\n)")))
      << log.out;
  EXPECT_EQ(log.err, "");

  const Finished fatal = probe({"CORVANE_PROBE_BODY=fatal", "CORVANE_PROBE_JOURNAL=stderr"});
  EXPECT_EQ(fatal.status, 1);
  EXPECT_EQ(fatal.err, "<3>Error: Sent invalid authentication\n<3>\n<3>Caused by:\n<3>    Sent invalid authentication\n");

  // The variable names another stream: standard output is not the journal's.
  const Finished other = probe({"CORVANE_PROBE_BODY=log", "CORVANE_PROBE_JOURNAL=stderr"});
  EXPECT_TRUE(other.out.find("<") == std::string::npos && other.out.find("INFO  [corvane] Sent 123\n") != std::string::npos)
      << other.out;
}

TEST(Startup, UnwritableStandardOutputIsNoFailure) {
  for (const Stream out : {Stream::closed, Stream::reader_gone}) {
    const Finished logged = probe({"CORVANE_PROBE_BODY=log"}, {"t"}, out);
    EXPECT_EQ(logged.status, 0);  // not ended by SIGPIPE
    EXPECT_EQ(logged.err, "");
    EXPECT_EQ(probe({}, {"--help"}, out).status, 0);
  }
}

}  // namespace
}  // namespace corvane::test
