/*
 * Output is caught at the descriptor level: descriptor 1 is pointed at a temporary file, so stdio
 * output and direct writes both land there. records() reads the file back and groups its lines
 * into records while the capture goes on. restore() puts the saved descriptor back and marks it
 * spent with -1, so the destructor can call it again without effect.
 */
#include "support/log_capture.h"

#include "logging/log.h"

#include <unistd.h>

#include <regex>
#include <sstream>
#include <stdexcept>

namespace corvane::test {

LogCapture::LogCapture() {
  // Text still buffered from before the capture would otherwise be flushed into the file later.
  std::fflush(stdout);
  saved_ = ::dup(STDOUT_FILENO);
  file_ = std::tmpfile();
  if (saved_ < 0 || file_ == nullptr) throw std::runtime_error("cannot capture standard output");
  ::dup2(::fileno(file_), STDOUT_FILENO);
  static const bool installed = !logging::install(logging::Level::info).has_value();
  if (!installed) throw std::runtime_error("cannot install the logger");
}

LogCapture::~LogCapture() {
  restore();
  std::fclose(file_);
}

void LogCapture::restore() {
  if (saved_ < 0) return;
  std::fflush(stdout);
  ::dup2(saved_, STDOUT_FILENO);
  ::close(saved_);
  saved_ = -1;
}

std::vector<std::string> LogCapture::records() const {
  std::fflush(stdout);
  std::string text;
  char buffer[4096];
  // Descriptor 1 shares its file offset with file_, so pread is used: seeking back would make
  // later output overwrite earlier lines.
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(::fileno(file_), buffer, sizeof buffer, at);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  std::vector<std::string> out;
  static const std::regex head(R"(^\S+ \S+ (\w+) +\[corvane\] (.*)$)");
  std::istringstream lines(text);
  // A line that matches opens a record; others continue the last one, or are dropped when no
  // record has begun.
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, head))
      out.push_back(m[1].str() + " " + m[2].str());
    else if (!out.empty())
      out.back() += "\n" + line;
  }
  return out;
}

}  // namespace corvane::test
