/*
 * Checks the line reported for a task that ended with an exception, first as text from
 * task_failure_line and then as TaskReport writes it to standard error.
 */
#include "logging/task_report.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace corvane::logging {
namespace {

TEST(TaskReport, OneLineNamingTheTaskAndItsError) {
  const auto failure = std::make_exception_ptr(std::runtime_error("boom"));
  // An int is not a std::exception and offers no text, so its line ends after the task's name.
  const auto odd = std::make_exception_ptr(42);
  EXPECT_EQ(task_failure_line("", failure), "A task ended abnormally: boom\n");
  EXPECT_EQ(task_failure_line("typing", failure), "A task ended abnormally (typing): boom\n");
  EXPECT_EQ(task_failure_line("typing", odd), "A task ended abnormally (typing)\n");

  testing::internal::CaptureStderr();
  TaskReport{"typing"}(nullptr);  // the task ended normally
  TaskReport{"handler"}(failure, 7);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "A task ended abnormally (handler): boom\n");
}

}  // namespace
}  // namespace corvane::logging
