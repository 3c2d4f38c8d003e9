// The one-line report on standard error of an exception that escaped a task: the runtime writes
// it for a handler that throws, and TaskReport writes it for a spawned task that nobody awaits.
#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <utility>

namespace corvane::logging {

// "A task ended abnormally: WHAT", or "A task ended abnormally (TASK): WHAT" for a named task;
// without ": WHAT" when the exception is not a std::exception. Ends with a line feed.
std::string task_failure_line(std::string_view task, std::exception_ptr error);

// Writes task_failure_line whole to standard error; nothing for a null `error`.
void report_task_failure(std::string_view task, std::exception_ptr error);

// The completion handler of a task spawned and never awaited (in place of `detached`): an
// exception that escapes the task is reported under the task's name instead of vanishing.
// The name must outlive the task (a string literal).
struct TaskReport {
  std::string_view task;

  template <class... Result>
  void operator()(std::exception_ptr error, Result&&...) const {
    report_task_failure(task, std::move(error));
  }
};

}  // namespace corvane::logging
