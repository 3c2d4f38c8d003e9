// The Discord API versions the client speaks. It starts on 8 and moves to 10, for good, once
// Discord refuses 8 (a 400 from the gateway request, or close code 4012 on the gateway).
#pragma once

#include <string>
#include <string_view>

namespace corvane::discord {

enum class ApiVersion : int { v8 = 8, v10 = 10 };

inline int number(ApiVersion version) { return static_cast<int>(version); }

// "/api/v8" or "/api/v10": the prefix of every REST path.
inline std::string api_prefix(ApiVersion version) { return "/api/v" + std::to_string(number(version)); }

// The name of the one file part of a create-message request: version 10 documents "files[0]".
inline std::string_view file_part_name(ApiVersion version) {
  return version == ApiVersion::v8 ? "0" : "files[0]";
}

}  // namespace corvane::discord
