// Runs a program as a child process with a chosen argv[0] and environment, and collects what it
// writes. Standard output and error are pipes, or pseudo-terminals when asked.
#pragma once

#include <string>
#include <vector>

namespace corvane::test {

// What the child's standard output or error is.
enum class Stream {
  pipe,         // read by the parent
  terminal,     // a pseudo-terminal read by the parent
  closed,       // no descriptor at all
  reader_gone,  // a pipe whose reading end is already closed
};

struct Launch {
  std::string path;               // the program file
  std::vector<std::string> argv;  // argv[0] included, any bytes
  std::vector<std::string> env;   // "NAME=value" entries, the whole environment
  Stream out = Stream::pipe;
  Stream err = Stream::pipe;
};

struct Finished {
  int status = -1;  // the exit status, or 128 + the signal that ended it
  std::string out;
  std::string err;
};

Finished run_process(const Launch& launch);

// The built corvane executable, found through CORVANE_BINARY_DIR.
std::string corvane_path();

}  // namespace corvane::test
