// The journal as the log's destination: which stream is the journal's, the priority prefix of
// each line, and one entry per record, at the seam where the entries are sent.
#include "logging/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace corvane::logging {
namespace {

// Owns both ends and closes them when it goes, so it must not be copied: a copy would close the
// same descriptors again.
struct Pipe {
  Pipe() {
    int fds[2];
    // Aborts because gtest's ASSERT macros return from the function and cannot be used in a
    // constructor.
    if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
    read_end = fds[0];
    write_end = fds[1];
  }
  ~Pipe() {
    ::close(read_end);
    ::close(write_end);
  }
  // Reads what is in the pipe now. The write end is still open, so a blocking read on the empty
  // pipe would hang; with O_NONBLOCK it returns -1 and the loop ends.
  std::string drain() const {
    std::string out;
    ::fcntl(read_end, F_SETFL, O_NONBLOCK);
    char buffer[4096];
    for (ssize_t n; (n = ::read(read_end, buffer, sizeof buffer)) > 0;) out.append(buffer, n);
    return out;
  }
  // The "device:inode" form that is_journal_stream compares with a descriptor's own fstat result.
  std::string identity() const {
    struct stat st {};
    ::fstat(write_end, &st);
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  }
  int read_end = -1, write_end = -1;
};

TEST(Journal, TheStreamIsNamedByDeviceAndInode) {
  const Pipe pipe, other;
  struct stat st {};
  ASSERT_EQ(::fstat(pipe.write_end, &st), 0);
  const std::string device = std::to_string(st.st_dev), inode = std::to_string(st.st_ino);
  EXPECT_TRUE(is_journal_stream(pipe.identity().c_str(), pipe.write_end));
  EXPECT_TRUE(is_journal_stream(pipe.identity().c_str(), pipe.read_end));  // the same pipe
  EXPECT_FALSE(is_journal_stream(pipe.identity().c_str(), other.write_end));
  // All but the last are malformed: a part missing, one too many, a trailing space, a sign or a
  // letter. The last is well formed but names the next inode.
  for (const std::string& bad : {std::string{}, device, device + ":", ":" + inode, device + ":" + inode + ":1",
                                 device + ":" + inode + " ", "+" + device + ":" + inode, "x:" + inode,
                                 device + ":" + std::to_string(st.st_ino + 1)})
    EXPECT_FALSE(is_journal_stream(bad.c_str(), pipe.write_end)) << bad;
  EXPECT_FALSE(is_journal_stream(nullptr, pipe.write_end));
  // Duplicating and closing at once leaves a number that is no open descriptor, so the stream
  // behind it cannot be looked up.
  const int closed = ::dup(pipe.write_end);
  ::close(closed);
  EXPECT_FALSE(is_journal_stream(pipe.identity().c_str(), closed));
}

TEST(Journal, EveryLineCarriesItsPriority) {
  EXPECT_EQ(syslog_priority(Level::error), 3);
  EXPECT_EQ(syslog_priority(Level::warn), 4);
  EXPECT_EQ(syslog_priority(Level::info), 6);
  EXPECT_EQ(syslog_priority(Level::debug), 7);
  struct Case {
    std::string text, prefixed;
  } cases[] = {
      {"Sent 1\n", "<4>Sent 1\n"},
      {"Illust {\n    id: 1,\n}\n", "<4>Illust {\n<4>    id: 1,\n<4>}\n"},
      {"Error: x\n\nCaused by:\n", "<4>Error: x\n<4>\n<4>Caused by:\n"},  // an empty line too
      {"no line feed", "<4>no line feed\n"},
      {"", ""},
  };
  for (const auto& c : cases) {
    // The text already in out shows that the function appends and does not overwrite. With
    // priority 4, "a\nb" would become "<4>a\n<4>b\n": each line gets the prefix and a missing last
    // line feed is added, but an empty text adds nothing.
    std::string out = "kept ";
    append_with_priority(out, 4, c.text);
    EXPECT_EQ(out, "kept " + c.prefixed) << c.text;
  }
}

// What the journal was sent: each entry's priority and message.
struct Entries {
  std::vector<std::pair<int, std::string>> sent;
  bool takes = true;
  // The returned function holds this, so the Entries must outlive the TextOutput it is given to.
  // It records before it answers, so an entry that is turned down is counted too.
  JournalSend send() {
    return [this](int priority, std::string_view message) {
      sent.emplace_back(priority, message);
      return takes;
    };
  }
};

TEST(Journal, EachTextIsOneEntryAndNothingReachesTheStream) {
  const Pipe pipe;
  Entries journal;
  TextOutput out(pipe.write_end, true, journal.send());
  EXPECT_TRUE(out.write(6, "2021-02-14 09:05:03,042 INFO  [corvane] Illust {\n    id: 1,\n}\n"));
  EXPECT_TRUE(out.write(3, "Error: x\n\nCaused by:\n    y\n"));
  // Only the last line feed goes; the inner ones, the empty line included, stay within the one
  // entry and carry no prefix.
  const std::vector<std::pair<int, std::string>> expected = {
      {6, "2021-02-14 09:05:03,042 INFO  [corvane] Illust {\n    id: 1,\n}"},  // the last line feed is the entry's end
      {3, "Error: x\n\nCaused by:\n    y"},
  };
  EXPECT_EQ(journal.sent, expected);
  EXPECT_EQ(pipe.drain(), "");
}

TEST(Journal, AJournalThatTakesNothingLeavesThePrefixedStream) {
  const Pipe pipe;
  Entries journal;
  journal.takes = false;
  // The entry is offered once and refused, then the same text goes to the pipe with a prefix on
  // each line. write still returns true, as the text did get out.
  TextOutput out(pipe.write_end, true, journal.send());
  EXPECT_TRUE(out.write(4, "WARN  [corvane] Failed to parse json: line 1\nline 2\n"));
  EXPECT_EQ(journal.sent.size(), 1u);
  EXPECT_EQ(pipe.drain(), "<4>WARN  [corvane] Failed to parse json: line 1\n<4>line 2\n");
}

TEST(Journal, OutsideTheJournalTheBytesStayAsTheyAre) {
  const Pipe pipe;
  Entries journal;
  // With false the sender is not called at all and the second line gets no prefix, although a
  // working one was passed.
  TextOutput out(pipe.write_end, false, journal.send());
  EXPECT_TRUE(out.write(4, "WARN  [corvane] a\nb\n"));
  EXPECT_EQ(pipe.drain(), "WARN  [corvane] a\nb\n");
  EXPECT_TRUE(journal.sent.empty());

  // The stream is the journal's only when JOURNAL_STREAM names it.
  ::setenv("JOURNAL_STREAM", "1:1", 1);
  // The variable is set but names another device and inode than the pipe's, so the text arrives
  // unprefixed. It is unset afterwards because the environment is shared by all tests in the
  // process.
  EXPECT_TRUE(TextOutput::for_descriptor(pipe.write_end).write(4, "plain\n"));
  EXPECT_EQ(pipe.drain(), "plain\n");
  ::unsetenv("JOURNAL_STREAM");
}

}  // namespace
}  // namespace corvane::logging
