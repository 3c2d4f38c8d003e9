// The Discord API versions the client speaks. It starts on 8 and moves to 10, for good, once
// Discord refuses 8 (a 400 from the gateway request, or close code 4012 on the gateway).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::discord {

enum class ApiVersion : int { v8 = 8, v10 = 10 };

inline int number(ApiVersion version) { return static_cast<int>(version); }

// "/api/v8" or "/api/v10": the prefix of every REST path.
inline std::string api_prefix(ApiVersion version) { return "/api/v" + std::to_string(number(version)); }

// The name of file part `index` of a create-message request: version 10 documents "files[N]".
inline std::string file_part_name(ApiVersion version, std::size_t index = 0) {
  return version == ApiVersion::v8 ? std::to_string(index) : "files[" + std::to_string(index) + "]";
}

}  // namespace corvane::discord
