#include "logging/task_report.h"

#include "logging/journal.h"

#include <fmt/format.h>

namespace corvane::logging {

std::string task_failure_line(std::string_view task, std::exception_ptr error) {
  std::string line = "A task ended abnormally";
  if (!task.empty()) line += fmt::format(" ({})", task);
  try {
    // Rethrowing is how an exception_ptr is read; a null one must skip this, as rethrowing it is
    // undefined.
    if (error) std::rethrow_exception(error);
  } catch (const std::exception& e) {
    line += ": ";
    line += e.what();
  } catch (...) {
  }
  line += '\n';
  return line;
}

void report_task_failure(std::string_view task, std::exception_ptr error) {
  if (!error) return;
  write_error_output(task_failure_line(task, std::move(error)));
}

}  // namespace corvane::logging
