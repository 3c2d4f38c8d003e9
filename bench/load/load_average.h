// The machine's load average, to print beside every figure of a shared machine.
#pragma once

#include <fstream>
#include <string>

namespace corvane::bench {

// "0.52 0.80 1.10": over the last 1, 5 and 15 minutes.
inline std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

}  // namespace corvane::bench
