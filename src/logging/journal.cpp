/*
 * Writes texts to a descriptor, or to systemd's journal when that descriptor is the journal's own
 * stream. for_descriptor() settles which of the two applies and TextOutput keeps the answer, so
 * write() does not check again. For a journal stream, write() tries a native entry first and falls
 * back to prefixed lines through the same sink that plain descriptors use.
 */
#include "logging/journal.h"

#include <systemd/sd-journal.h>

#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <fmt/format.h>

#include <charconv>
#include <cstdlib>

namespace corvane::logging {
namespace {

// A whole decimal number, all of `text`.
template <class Number>
bool read_number(std::string_view text, Number& value) {
  // from_chars stops at the first character it cannot use, so comparing `end` with the end of the
  // text rejects "12x"; a number too large for the type shows in `ec`.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && ec == std::errc{} && end == text.data() + text.size();
}

}  // namespace

// The variable alone proves nothing, since a process can inherit it and have its output
// redirected. "8:1234" therefore counts only if fstat reports device 8 and inode 1234 for `fd`.
// Malformed text or a failed fstat gives false, and the descriptor is then written to plainly.
bool is_journal_stream(const char* journal_stream, int fd) {
  if (journal_stream == nullptr) return false;
  const std::string_view text = journal_stream;
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned long long device = 0, inode = 0;
  if (!read_number(text.substr(0, colon), device) || !read_number(text.substr(colon + 1), inode)) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return st.st_dev == device && st.st_ino == inode;
}

int syslog_priority(Level level) {
  switch (level) {
    case Level::error: return 3;
    case Level::warn: return 4;
    case Level::info: return 6;
    case Level::debug:
    case Level::trace: return 7;
  }
  // Reached only by a value outside the enumerators, which is treated as info.
  return 6;
}

void append_with_priority(std::string& out, int priority, std::string_view text) {
  const std::string prefix = fmt::format("<{}>", priority);
  while (!text.empty()) {
    // For "a\nb" at priority 3 the rounds append "<3>a\n" and "<3>b\n". On the last one `end` is
    // npos, so substr takes the rest and remove_prefix empties the text, which ends the loop.
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    out.append(prefix).append(line).push_back('\n');
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
}

bool journal_socket_present() { return ::access("/run/systemd/journal/socket", F_OK) == 0; }

bool send_to_journal(int priority, std::string_view message) {
  const std::string priority_field = fmt::format("PRIORITY={}", priority);
  constexpr std::string_view identifier = "SYSLOG_IDENTIFIER=corvane";
  std::string message_field = "MESSAGE=";
  message_field.append(message);
  // Each field carries its length, so line feeds inside the message need no escaping. The casts
  // are there because iovec holds non-const pointers.
  iovec fields[] = {
      {message_field.data(), message_field.size()},
      {const_cast<char*>(priority_field.data()), priority_field.size()},
      {const_cast<char*>(identifier.data()), identifier.size()},
  };
  return sd_journal_sendv(fields, 3) >= 0;
}

TextOutput::TextOutput(int fd, bool journal_stream, JournalSend entries, std::chrono::milliseconds stall_limit)
    : sink_(fd, stall_limit), journal_stream_(journal_stream), entries_(std::move(entries)) {}

TextOutput TextOutput::for_descriptor(int fd, std::chrono::milliseconds stall_limit) {
  const bool journal_stream = is_journal_stream(std::getenv("JOURNAL_STREAM"), fd);
  JournalSend entries;
  // Left empty without the socket: a send would then report success, and write() would never reach
  // its fallback.
  if (journal_stream && journal_socket_present()) entries = send_to_journal;
  return TextOutput(fd, journal_stream, std::move(entries), stall_limit);
}

bool TextOutput::write(int priority, std::string_view text) {
  if (!journal_stream_) return sink_.write_line(text);
  std::string_view message = text;
  // One final line feed comes off for the entry only; the fallback below starts again from the
  // full `text`.
  if (message.ends_with('\n')) message.remove_suffix(1);
  if (entries_ && entries_(priority, message)) return true;
  // The journal's socket is out of reach (a sandbox without it, say): its stream still tells
  // each line's priority, though a record of several lines becomes several entries.
  thread_local std::string prefixed;
  // The buffer keeps its capacity between calls of a thread, and so also the last text until it is
  // cleared.
  prefixed.clear();
  append_with_priority(prefixed, priority, text);
  return sink_.write_line(prefixed);
}

// Builds a new TextOutput on each call, so the environment and standard error are looked at
// afresh.
void write_error_output(std::string_view text, std::chrono::milliseconds stall_limit) {
  TextOutput::for_descriptor(STDERR_FILENO, stall_limit).write(syslog_priority(Level::error), text);
}

}  // namespace corvane::logging
