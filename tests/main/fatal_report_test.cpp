/*
 * Checks the exact text of the report for a fatal error with its causes, and of the line for an
 * abnormal end.
 */
#include "main/fatal_report.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane {
namespace {

TEST(FatalReport, Layouts) {
  struct Case {
    std::string description;
    std::vector<std::string> causes;
    std::string report;
  };
  // A single cause is indented by four spaces without a number, and its empty lines are indented
  // too. Two or more are numbered from zero, with further lines aligned under the text.
  const std::vector<Case> cases = {
      {"attempted to set a logger", {}, "Error: attempted to set a logger\n"},
      {"Sent invalid authentication",
       {"Sent invalid authentication"},
       "Error: Sent invalid authentication\n\nCaused by:\n    Sent invalid authentication\n"},
      {"outer", {"two\nlines\n\nand a gap"}, "Error: outer\n\nCaused by:\n    two\n    lines\n    \n    and a gap\n"},
      {"outer\nsecond", {"a\nb", "c"}, "Error: outer\nsecond\n\nCaused by:\n    0: a\n       b\n    1: c\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(fatal_report(c.description, c.causes), c.report);

  // Eleven causes are numbered 0 to 10. The numbers are right-aligned in five columns, so the
  // colons of 9 and 10 line up.
  std::vector<std::string> eleven(11, "x");
  const std::string report = fatal_report("top", eleven);
  EXPECT_NE(report.find("\n    9: x\n   10: x\n"), std::string::npos) << report;
}

TEST(AbnormalEnd, NamesPlaceAndFailure) {
  EXPECT_EQ(abnormal_end("building the Discord client", "Error creating client: HTTP 401"),
            "Abnormal end while building the Discord client: Error creating client: HTTP 401\n");
}

}  // namespace
}  // namespace corvane
