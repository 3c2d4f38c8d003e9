/*
 * Formats start-up failures as text and leaves the writing to the caller.
 */
#include "main/fatal_report.h"

#include <fmt/format.h>

namespace corvane {
namespace {

// Appends `text` with `first` before its first line and `rest` before every further one.
void append_indented(std::string& out, std::string_view text, std::string_view first,
                     std::string_view rest) {
  out.append(first);
  // Each pass moves one line with its line feed to `out`; text that ends in a line feed therefore
  // leaves a last line holding only `rest`.
  for (std::size_t nl; (nl = text.find('\n')) != std::string_view::npos;) {
    out.append(text.substr(0, nl + 1)).append(rest);
    text.remove_prefix(nl + 1);
  }
  out.append(text);
}

}  // namespace

std::string fatal_report(std::string_view description, std::span<const std::string> causes) {
  std::string out = "Error: ";
  out.append(description);
  if (!causes.empty()) out.append("\n\nCaused by:");
  // Numbering starts at 0. The number field and ": " take seven columns, as in "    3: ", which
  // matches the seven spaces before further lines.
  for (std::size_t n = 0; n < causes.size(); ++n) {
    out.push_back('\n');
    if (causes.size() == 1)
      append_indented(out, causes[n], "    ", "    ");
    else
      append_indented(out, causes[n], fmt::format("{:>5}: ", n), "       ");
  }
  out.push_back('\n');
  return out;
}

std::string abnormal_end(std::string_view place, std::string_view failure) {
  return fmt::format("Abnormal end while {}: {}\n", place, failure);
}

}  // namespace corvane
