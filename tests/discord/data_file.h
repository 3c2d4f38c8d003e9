// The Discord tests' fixtures in tests/discord/data, read whole.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace corvane::discord {

inline std::string data_file(const char* name) {
  std::ifstream in{std::string(CORVANE_SOURCE_DIR) + "/tests/discord/data/" + name, std::ios::binary};
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace corvane::discord
