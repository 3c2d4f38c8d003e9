// The command line: TOKEN, the help and version flags, and the texts the parser writes.
// Pure: arguments in, outcome out; the caller does the writing.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::cli {

inline constexpr std::string_view display_name = "Corvane";
inline constexpr std::string_view version = CORVANE_VERSION;  // the project's, from the build
inline constexpr std::string_view author = "Wren Calder <wren.calder@corvane.dev>";

// How a piece of a message is painted on a colour terminal.
enum class Paint { none, error, argument, hint };  // bold red, yellow, green

struct Piece {
  Paint paint = Paint::none;
  std::string text;
};

// The pieces one after another, each painted piece wrapped in its SGR sequence and a reset when
// `colour` is on.
std::string render(std::span<const Piece> pieces, bool colour);

struct Outcome {
  enum class Kind { run, help, version, error };
  Kind kind = Kind::error;
  // run: the TOKEN value and its index in the arguments.
  std::string token;
  std::size_t token_index = 0;
  // help and version (for standard output), error (for standard error).
  std::vector<Piece> message;

  int exit_status() const { return kind == Kind::error ? 1 : 0; }
};

// Reads the arguments left to right; args[0] is the program path. Any bytes are accepted.
Outcome parse(std::span<const std::string_view> args);

// The last path component of `program` when it is valid UTF-8, else nothing.
std::optional<std::string_view> executable_name(std::string_view program);

// Error messages are coloured only on a terminal whose TERM is not "dumb" (null: unset).
bool colour_errors(bool stderr_is_terminal, const char* term);

// Jaro–Winkler similarity of two byte strings, compared by code point (prefix bonus up to 4).
double jaro_winkler(std::string_view a, std::string_view b);

}  // namespace corvane::cli
