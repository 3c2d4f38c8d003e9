// The log lines a test's code writes to standard output, captured while the capture lives.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace corvane::test {

class LogCapture {
 public:
  // Points standard output at a file, and installs the console logger at the info level the
  // first time (installed while standard output is a regular file, the logger writes to
  // descriptor 1 itself, so every later capture sees its lines).
  LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  ~LogCapture();

  // The records written so far, each as "LEVEL message" (a record's later lines joined with line
  // feeds). The capture goes on.
  std::vector<std::string> records() const;
  // Standard output as it was before: later lines are not captured.
  void restore();

 private:
  int saved_ = -1;
  std::FILE* file_ = nullptr;
};

}  // namespace corvane::test
