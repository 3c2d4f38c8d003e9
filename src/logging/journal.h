// systemd's journal as the destination of the log and of the error output. Under systemd the
// standard streams are a stream socket of journald's, which stores each line as an entry at the
// info priority; written there directly, a record keeps its priority and its lines together.
#pragma once

#include "logging/log.h"
#include "logging/logger.h"

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace corvane::logging {

// Whether `fd` is the stream that JOURNAL_STREAM names ("DEVICE:INODE" in decimal, as systemd
// sets it for a service whose standard output or error goes to the journal); null: unset.
bool is_journal_stream(const char* journal_stream, int fd);

// The syslog priority of a level: error 3, warn 4, info 6, debug and trace 7.
int syslog_priority(Level level);

// Appends `text` with "<P>" (sd-daemon(3)) before each of its lines, so that journald stores each
// at priority P. A text without a final line feed gets one.
void append_with_priority(std::string& out, int priority, std::string_view text);

// Whether the journal's native socket is there to take entries.
bool journal_socket_present();

// Sends one entry to the journal's native socket: MESSAGE (line feeds kept), PRIORITY and
// SYSLOG_IDENTIFIER "corvane". False when the journal did not take it (libsystemd says nothing
// when the socket is missing: see journal_socket_present).
bool send_to_journal(int priority, std::string_view message);

// One entry for the journal; false when it was not taken.
using JournalSend = std::function<bool(int priority, std::string_view message)>;

// Where whole texts (one record, or one report, each ending with a line feed) go: a descriptor as
// it is; or, when it is the journal's stream, the journal (one entry each), falling back to the
// stream with a priority prefix on every line when the journal does not take the entry.
class TextOutput {
 public:
  // `journal_stream`: `fd` is the journal's stream; `entries`: how to send an entry, null when
  // only the stream is there.
  TextOutput(int fd, bool journal_stream, JournalSend entries,
             std::chrono::milliseconds stall_limit = std::chrono::seconds(1));

  // For `fd`, going to the journal when JOURNAL_STREAM names it.
  static TextOutput for_descriptor(int fd, std::chrono::milliseconds stall_limit = std::chrono::seconds(1));

  // True when the text was passed on whole.
  bool write(int priority, std::string_view text);

 private:
  LineSink sink_;
  bool journal_stream_;
  JournalSend entries_;
};

// Writes `text` (one or more lines) on standard error, as an error in the journal under journald.
void write_error_output(std::string_view text, std::chrono::milliseconds stall_limit = std::chrono::seconds(1));

}  // namespace corvane::logging
