/*
 * Tests logging from the text of one line up to the installed logger: append_line's layout,
 * decide_colour's choice, LineSink's writes to a descriptor, then the facade functions. Pipe gives
 * the sink tests a kernel buffer they can fill, drain or leave without a reader. The time zone,
 * standard output and the installed logger belong to the whole process, so tests that change the
 * first two put them back, and only one test installs.
 */
#include "logging/log.h"
#include "logging/logger.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace corvane::logging {
namespace {

using namespace std::chrono;
using namespace std::string_literals;

// Sets TZ for one test and puts the previous value back.
class ZoneGuard {
 public:
  explicit ZoneGuard(const char* zone) {
    // The value is copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneGuard() {
    // An unset TZ differs from an empty one, so its absence is kept as nullopt and restored with
    // unsetenv.
    if (old_)
      setenv("TZ", old_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Returns only the timestamp, by cutting the line before " INFO". This needs colour off: an escape
// sequence between the space and the level would hide the cut point.
std::string stamp(system_clock::time_point when) {
  std::string line;
  append_line(line, Record{Level::info, "t", std::nullopt, "m"}, local_time(when), false);
  return line.substr(0, line.find(" INFO"));
}

const system_clock::time_point valentine = sys_days{2021y / 2 / 14} + 9h + 5min + 3s;

TEST(Timestamp, LocalTimeTruncatedToMilliseconds) {
  ZoneGuard utc("UTC0");
  // 42900us is 42.9 ms and must print as 042, not 043; 999999us must not carry into the next
  // second.
  EXPECT_EQ(stamp(valentine + 42900us), "2021-02-14 09:05:03,042");
  EXPECT_EQ(stamp(valentine + 999999us), "2021-02-14 09:05:03,999");
  // This time is 499.7 ms before the epoch. Rounding toward zero would give -499 ms and print
  // ,501, whereas rounding down gives -500 ms and ,500.
  EXPECT_EQ(stamp(sys_days{1969y / 12 / 31} + 23h + 59min + 59s + 500ms + 300us),
            "1969-12-31 23:59:59,500");  // before the epoch: still truncated toward the past
  // In a POSIX TZ string the offset is what is added to local time to reach UTC, so XST-2 is two
  // hours ahead and YST+10 ten hours behind, on the previous day. The guards are destroyed in
  // reverse order, each restoring the zone set before it.
  ZoneGuard east("XST-2");
  EXPECT_EQ(stamp(valentine + 42ms), "2021-02-14 11:05:03,042");
  ZoneGuard west("YST+10");
  EXPECT_EQ(stamp(valentine), "2021-02-13 23:05:03,000");
}

TEST(Line, Layout) {
  // tm_mon counts from zero and tm_year from 1900, so 1 and 121 mean February 2021.
  const LocalTime when{.fields = {.tm_sec = 3, .tm_min = 5, .tm_hour = 9, .tm_mday = 14,
                                  .tm_mon = 1, .tm_year = 121},
                       .millisecond = 42};
  struct Case {
    Record record;
    bool colour;
    std::string line;
  };
  const std::vector<Case> cases = {
      {{Level::info, "corvane", "corvane", "Sent 123"}, false,
       "2021-02-14 09:05:03,042 INFO  [corvane] Sent 123\n"},
      {{Level::warn, "corvane", "corvane", "w"}, false, "2021-02-14 09:05:03,042 WARN  [corvane] w\n"},
      {{Level::error, "corvane", "corvane", "e"}, false, "2021-02-14 09:05:03,042 ERROR [corvane] e\n"},
      {{Level::debug, "x", std::nullopt, "d"}, false, "2021-02-14 09:05:03,042 DEBUG [x] d\n"},
      {{Level::trace, "x", std::nullopt, "t"}, false, "2021-02-14 09:05:03,042 TRACE [x] t\n"},
      // Colour wraps the level field only, its fill space included; trace has none.
      {{Level::info, "corvane", "corvane", "Sent 123"}, true,
       "2021-02-14 09:05:03,042 \x1b[36mINFO \x1b[0m [corvane] Sent 123\n"},
      {{Level::warn, "c", std::nullopt, "w"}, true, "2021-02-14 09:05:03,042 \x1b[33mWARN \x1b[0m [c] w\n"},
      {{Level::error, "c", std::nullopt, "e"}, true, "2021-02-14 09:05:03,042 \x1b[31mERROR\x1b[0m [c] e\n"},
      {{Level::debug, "c", std::nullopt, "d"}, true, "2021-02-14 09:05:03,042 \x1b[35mDEBUG\x1b[0m [c] d\n"},
      {{Level::trace, "c", std::nullopt, "t"}, true, "2021-02-14 09:05:03,042 TRACE [c] t\n"},
      // The target falls back to the module path, then to nothing.
      {{Level::warn, "", "html5ever::tree_builder", "foster parenting not implemented"}, false,
       "2021-02-14 09:05:03,042 WARN  [html5ever::tree_builder] foster parenting not implemented\n"},
      {{Level::warn, "", std::nullopt, "x"}, false, "2021-02-14 09:05:03,042 WARN  [] x\n"},
      // Further lines of a message start at the left margin.
      {{Level::info, "corvane", "corvane", "first\n  second\nthird"}, false,
       "2021-02-14 09:05:03,042 INFO  [corvane] first\n  second\nthird\n"},
  };
  for (const Case& c : cases) {
    std::string line;
    append_line(line, c.record, when, c.colour);
    EXPECT_EQ(line, c.line);
  }
}

TEST(Colour, EnvironmentThenTerminal) {
  struct Case {
    std::map<std::string, std::string> env;
    bool terminal;
    bool colour;
  };
  // The rows fix an order of precedence: CLICOLOR_FORCE with any value but "0", even an empty one,
  // turns colour on; otherwise NO_COLOR, even empty, turns it off; then CLICOLOR "0" turns it off;
  // otherwise the terminal decides.
  const std::vector<Case> cases = {
      {{}, true, true},
      {{}, false, false},
      {{{"NO_COLOR", ""}}, true, false},
      {{{"NO_COLOR", "1"}, {"CLICOLOR_FORCE", "1"}}, false, true},
      {{{"NO_COLOR", ""}, {"CLICOLOR_FORCE", "0"}}, true, false},
      {{{"CLICOLOR_FORCE", "0"}}, true, true},
      {{{"CLICOLOR_FORCE", "0"}}, false, false},
      {{{"CLICOLOR_FORCE", ""}}, false, true},
      {{{"CLICOLOR", "0"}}, true, false},
      {{{"CLICOLOR", "1"}}, false, false},
      {{{"CLICOLOR", "0"}, {"CLICOLOR_FORCE", "yes"}}, false, true},
  };
  for (const Case& c : cases) {
    // Like the real getenv, this tells an absent variable (nullptr) from an empty one, a
    // difference the table relies on.
    const auto getenv = [&](const char* name) -> const char* {
      const auto it = c.env.find(name);
      return it == c.env.end() ? nullptr : it->second.c_str();
    };
    std::string label;
    for (const auto& [k, v] : c.env) label += k + "=" + v + " ";
    EXPECT_EQ(decide_colour(getenv, c.terminal), c.colour) << label << "terminal=" << c.terminal;
  }
}

// Owns both ends of a pipe. An end set to -1 counts as closed, so a test that closes write_end
// itself must also reset it, or the destructor would close that number again.
struct Pipe {
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
    read_end = fds[0];
    write_end = fds[1];
  }
  ~Pipe() {
    close_read();
    if (write_end >= 0) close(write_end);
  }
  void close_read() {
    if (read_end >= 0) close(read_end);
    read_end = -1;
  }
  // Everything buffered now, without waiting for more.
  std::string drain() const {
    std::string out;
    const int flags = fcntl(read_end, F_GETFL);
    // With O_NONBLOCK, read fails on an empty pipe instead of waiting while the write end is still
    // open. The flag belongs to the read end alone, so writers keep their own mode.
    fcntl(read_end, F_SETFL, flags | O_NONBLOCK);
    char buffer[65536];
    for (ssize_t n; (n = read(read_end, buffer, sizeof buffer)) > 0;) out.append(buffer, n);
    fcntl(read_end, F_SETFL, flags);
    return out;
  }
  int read_end = -1;
  int write_end = -1;
};

TEST(LineSink, ConcurrentLinesStayWhole) {
  Pipe pipe;
  std::string collected;
  // The long lines alone come to about 1.6 MB, more than a pipe holds by default, so the reader
  // has to run alongside the writers.
  std::thread reader([&] {
    char buffer[65536];
    for (ssize_t n; (n = read(pipe.read_end, buffer, sizeof buffer)) > 0;) collected.append(buffer, n);
  });
  {
    LineSink sink(pipe.write_end);
    std::vector<std::thread> writers;
    for (char id = 'a'; id < 'a' + 8; ++id)
      writers.emplace_back([&sink, id] {
        // Sizes are 10,000 for every tenth line and otherwise 1 to 300, such as 38 for i = 1. None
        // is zero, so an empty line in the result means damaged output.
        for (int i = 0; i < 200; ++i) {
          // Some lines are longer than a pipe's atomic write.
          const std::size_t size = i % 10 == 0 ? 10'000 : 1 + (i * 37) % 300;
          EXPECT_TRUE(sink.write_line(std::string(size, id) + "\n"));
        }
      });
    for (auto& w : writers) w.join();
  }
  // The reader's loop ends only when the last write end is closed, so this must come before the
  // join.
  close(pipe.write_end);
  pipe.write_end = -1;
  reader.join();

  std::istringstream lines(collected);
  std::size_t count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    ASSERT_FALSE(line.empty());
    // Each writer repeats its own letter, so a line holding two different characters was mixed
    // from two writers.
    ASSERT_EQ(line.find_first_not_of(line[0]), std::string::npos) << "mixed line " << count;
  }
  EXPECT_EQ(count, 8u * 200u);
}

TEST(LineSink, ReaderGoneNeitherKillsNorRaisesSigpipe) {
  Pipe pipe;
  pipe.close_read();
  LineSink sink(pipe.write_end);
  EXPECT_FALSE(sink.write_line("lost\n"));
  EXPECT_FALSE(sink.write_line("lost again\n"));
  sigset_t pending;
  // Getting here shows that SIGPIPE did not end the process; this also catches a signal that was
  // blocked during the write and left pending.
  sigpending(&pending);
  EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

TEST(LineSink, FullPipeDropsLinesInsteadOfBlocking) {
  Pipe pipe;
  const int capacity = fcntl(pipe.write_end, F_GETPIPE_SZ);
  LineSink sink(pipe.write_end, milliseconds(20));

  // Two pages short of full: a longer line goes in only partly and the rest is dropped; then
  // the pipe is full and later lines are not held up either.
  const std::string filler(capacity - 8192, 'a');
  ASSERT_TRUE(sink.write_line(filler));
  EXPECT_FALSE(sink.write_line(std::string(10'000, 'b') + "\n"));
  EXPECT_FALSE(sink.write_line("c\n"));
  const std::string before = pipe.drain();
  ASSERT_GT(before.size(), filler.size());
  ASSERT_LT(before.size(), filler.size() + 10'000);
  // After the filler there is nothing but b: neither the cut line's newline nor the later "c" went
  // in.
  EXPECT_EQ(before.find_first_not_of('b', filler.size()), std::string::npos);

  // Once the reader catches up, lines flow again, and the cut line is closed first.
  EXPECT_TRUE(sink.write_line("d\n"));
  // The leading newline ends the cut line, so "d" does not run on from the last b.
  EXPECT_EQ(pipe.drain(), "\nd\n");
}

TEST(LineSink, UnwritableDescriptorsFailQuietly) {
  // Writes to /dev/full fail with ENOSPC, while the two descriptors below fail with EBADF.
  const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  EXPECT_FALSE(LineSink(full).write_line("x\n"));
  close(full);

  const int read_only = open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_FALSE(LineSink(read_only).write_line("x\n"));
  close(read_only);

  const int closed = open("/dev/null", O_WRONLY | O_CLOEXEC);
  close(closed);
  EXPECT_FALSE(LineSink(closed).write_line("x\n"));
}

// Counts how often it is formatted.
struct Counted {
  int* formatted;
};

}  // namespace
}  // namespace corvane::logging

// A specialisation has to stand in a namespace that encloses fmt's template, so the logging
// namespaces are closed above and reopened below. Parsing of the format is inherited from the int
// formatter.
template <>
struct fmt::formatter<corvane::logging::Counted> : fmt::formatter<int> {
  auto format(const corvane::logging::Counted& c, fmt::format_context& ctx) const {
    // The counter goes up before it is printed, so the first formatting prints 1, which the
    // expected "Sent 1" below relies on.
    return fmt::formatter<int>::format(++*c.formatted, ctx);
  }
};

namespace corvane::logging {
namespace {

// The one test that installs the process's logger, with standard output on a pipe.
TEST(Installed, FacadeThresholdLayoutAndSingleInstall) {
  // This variable would colour the output even on a pipe, and the pattern below expects plain
  // text.
  unsetenv("CLICOLOR_FORCE");
  Pipe pipe;
  const int saved_stdout = dup(STDOUT_FILENO);
  ASSERT_GE(dup2(pipe.write_end, STDOUT_FILENO), 0);

  EXPECT_FALSE(level_passes(Level::error));  // nothing before installation
  ASSERT_EQ(install(Level::info), std::nullopt);
  EXPECT_EQ(install(Level::info),
            "attempted to set a logger after the logging system was already initialized");

  int formatted = 0;
  debug("{}", Counted{&formatted});
  log(Level::trace, "x", std::nullopt, "{}", Counted{&formatted});
  EXPECT_EQ(formatted, 0);  // dropped before formatting
  info("Sent {}", Counted{&formatted});
  EXPECT_EQ(formatted, 1);
  warn("Failed to send {}:{}", 7, "boom");

  // Standard output is put back before the checks, so that their results do not end up in the
  // pipe.
  dup2(saved_stdout, STDOUT_FILENO);
  close(saved_stdout);
  const std::string stamp = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3})";
  // regex_match must cover the whole output, so a stray debug or trace line would fail here too.
  EXPECT_TRUE(std::regex_match(pipe.drain(),
                               std::regex(stamp + R"( INFO  \[corvane\] Sent 1\n)" + stamp +
                                          R"( WARN  \[corvane\] Failed to send 7:boom\n)")));
}

}  // namespace
}  // namespace corvane::logging
