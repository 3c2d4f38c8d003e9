// Why an animation could not be made, in words for a log line.
#pragma once

#include <boost/system/result.hpp>
#include <fmt/format.h>

#include <string>
#include <utility>

namespace corvane::media {

struct MediaError {
  MediaError() = default;
  // Explicit, so that a result holding a string is never made from a reason by mistake (and one
  // holding bytes is made with in_place_value).
  explicit MediaError(std::string reason) : reason(std::move(reason)) {}
  std::string reason;
};

template <class T>
using MediaResult = boost::system::result<T, MediaError>;

template <class... Args>
MediaError media_error(fmt::format_string<Args...> format, Args&&... args) {
  return MediaError{fmt::format(format, std::forward<Args>(args)...)};
}

// Lets MediaResult<T>::value() throw, with the reason as the message.
[[noreturn]] void throw_exception_from_error(const MediaError& error, const boost::source_location& location);

}  // namespace corvane::media
