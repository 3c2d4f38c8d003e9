// The texts written on standard error when start-up fails.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace corvane {

// "Error: " and the description; then, when there are causes (nearest first), an empty line,
// "Caused by:" and each cause indented: by four spaces when there is one, else numbered
// ("    0: ", further lines by seven spaces). Ends with a line feed.
std::string fatal_report(std::string_view description, std::span<const std::string> causes);

// The one-line diagnostic of an abnormal end: where in start-up it happened and what failed.
std::string abnormal_end(std::string_view place, std::string_view failure);

}  // namespace corvane
