// The artwork site the bot expands links of.
#pragma once

#include <string_view>

namespace corvane {

// Scheme and web host of the artwork site, without a trailing slash.
inline constexpr std::string_view SITE_ORIGIN = "https://www.pixiv.net";

}  // namespace corvane
