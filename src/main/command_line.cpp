#include "main/command_line.h"

#include "text/utf8.h"

#include <algorithm>
#include <cstring>

namespace corvane::cli {
namespace {

constexpr std::string_view token_name = "<TOKEN>";

struct CodePoint {
  char32_t value;
  std::size_t length;  // bytes taken from the input
  bool valid;
};

// One UTF-8 sequence at the front of `s` (not empty). An ill-formed byte stands for itself, as a
// value beyond Unicode so that it equals no character.
CodePoint decode(std::string_view s) {
  const text::Utf8Sequence sequence = text::next_utf8_sequence(s);
  // Byte 0xFF becomes 0x1100FF, for example: two equal bad bytes still match each other, and
  // taking a length of 1 keeps the callers moving forward.
  if (!sequence.valid) return {char32_t{0x110000} + static_cast<unsigned char>(s[0]), 1, false};
  return {sequence.code_point, sequence.length, true};
}

std::u32string code_points(std::string_view s) {
  std::u32string out;
  while (!s.empty()) {
    const CodePoint c = decode(s);
    out.push_back(c.value);
    s.remove_prefix(c.length);
  }
  return out;
}

// Jaro similarity from 0 to 1. "hepl" against "help" has 4 matches and 2 matched places that
// differ, so t is 1 and the result is (1 + 1 + 3/4) / 3, about 0.917.
double jaro(const std::u32string& a, const std::u32string& b) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  const std::size_t half = std::max(a.size(), b.size()) / 2;
  // How far apart two equal characters may stand and still match. The test for zero keeps the
  // unsigned subtraction from wrapping when both strings have one character.
  const std::size_t window = half > 0 ? half - 1 : 0;
  std::vector<bool> a_matched(a.size()), b_matched(b.size());
  std::size_t matches = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const std::size_t lo = i > window ? i - window : 0;
    const std::size_t hi = std::min(i + window + 1, b.size());
    for (std::size_t j = lo; j < hi; ++j) {
      // Each character of b is paired at most once, so a repeated letter in a cannot count the
      // same one twice.
      if (!b_matched[j] && a[i] == b[j]) {
        a_matched[i] = b_matched[j] = true;
        ++matches;
        break;
      }
    }
  }
  if (matches == 0) return 0.0;
  std::size_t half_transpositions = 0;
  // Walks the matched characters of both strings in order. Both sides have the same number of
  // them, so the inner search for k stops before the end of b.
  for (std::size_t i = 0, k = 0; i < a.size(); ++i) {
    if (!a_matched[i]) continue;
    while (!b_matched[k]) ++k;
    if (a[i] != b[k]) ++half_transpositions;
    ++k;
  }
  const double m = static_cast<double>(matches);
  const double t = static_cast<double>(half_transpositions) / 2.0;
  return (m / static_cast<double>(a.size()) + m / static_cast<double>(b.size()) + (m - t) / m) / 3.0;
}

// The name shown in usage lines, and the one in the help screen's first line and the version line.
struct Names {
  std::string usage;
  std::string title;
};

// A program called "my bot" gets the usage name "my bot" and the title "my-bot"; a name without a
// space keeps display_name as its title. With no usable file name, display_name serves for both.
Names names_for(std::string_view program) {
  const auto exe = executable_name(program);
  if (!exe) return {std::string(display_name), std::string(display_name)};
  Names names{std::string(*exe), std::string(display_name)};
  if (exe->find(' ') != std::string_view::npos) {
    names.title = names.usage;
    std::replace(names.title.begin(), names.title.end(), ' ', '-');
  }
  return names;
}

std::vector<Piece> help_screen(const Names& names) {
  std::string text;
  text.append(names.title).append(" ").append(version).append("\n");
  text.append(author).append("\n\n");
  text.append("USAGE:\n    ").append(names.usage).append(" <TOKEN>\n\n");
  text.append("FLAGS:\n");
  text.append("    -h, --help       Prints help information\n");
  text.append("    -V, --version    Prints version information\n\n");
  text.append("ARGS:\n");
  text.append("    <TOKEN>    Discord bot token\n");
  text.append("\nSettings, log lines and exit statuses: man 8 corvane\n");
  return {Piece{Paint::none, std::move(text)}};
}

std::vector<Piece> version_line(const Names& names) {
  std::string text;
  text.append(names.title).append(" ").append(version).append("\n");
  return {Piece{Paint::none, std::move(text)}};
}

void append_usage_tail(std::vector<Piece>& message, const Names& names) {
  message.push_back({Paint::none, "\nUSAGE:\n    " + names.usage + " " + std::string(token_name) +
                                      "\n\nFor more information try "});
  message.push_back({Paint::hint, "--help"});
  message.push_back({Paint::none, "\n"});
}

std::vector<Piece> missing_token(const Names& names) {
  std::vector<Piece> message{
      {Paint::error, "error:"},
      {Paint::none, " The following required arguments were not provided:\n    "},
      {Paint::error, std::string(token_name)},
      {Paint::none, "\n"},
  };
  append_usage_tail(message, names);
  return message;
}

// The known long name most like `name`, when one is similar enough.
std::optional<std::string_view> suggestion(std::string_view name) {
  std::optional<std::string_view> best;
  // A score must be above 0.8 to count, and on a tie the earlier name stays. "hepl" scores about
  // 0.933 against "help" and is suggested.
  double best_score = 0.8;
  for (std::string_view known : {"help", "version"}) {
    const double score = jaro_winkler(name, known);
    if (score > best_score) best = known, best_score = score;
  }
  return best;
}

std::vector<Piece> unexpected(const Names& names, std::string_view argument,
                              std::optional<std::string_view> suggested) {
  std::vector<Piece> message{
      {Paint::error, "error:"},
      {Paint::none, " Found argument '"},
      {Paint::argument, std::string(argument)},
      {Paint::none, "' which wasn't expected, or isn't valid in this context\n"},
  };
  if (suggested) {
    message.push_back({Paint::none, "\tDid you mean "});
    message.push_back({Paint::hint, "--"});
    message.push_back({Paint::hint, std::string(*suggested)});
    message.push_back({Paint::none, "?\n"});
  }
  append_usage_tail(message, names);
  return message;
}

}  // namespace

std::string render(std::span<const Piece> pieces, bool colour) {
  std::string out;
  for (const Piece& piece : pieces) {
    const char* sgr = nullptr;
    if (colour) {
      switch (piece.paint) {
        case Paint::none: break;
        case Paint::error: sgr = "1;31"; break;
        case Paint::argument: sgr = "33"; break;
        case Paint::hint: sgr = "32"; break;
      }
    }
    if (sgr) out.append("\x1b[").append(sgr).append("m");
    out.append(piece.text);
    if (sgr) out.append("\x1b[0m");
  }
  return out;
}

std::optional<std::string_view> executable_name(std::string_view program) {
  // The last component that is neither empty nor ".", as in "dir/./name/".
  std::string_view last;
  while (!program.empty()) {
    const std::size_t slash = program.rfind('/');
    const std::string_view component =
        slash == std::string_view::npos ? program : program.substr(slash + 1);
    // Cuts off the component just looked at. "dir/name/" first gives an empty component, then
    // "name"; without a slash left, the empty view ends the loop.
    program = slash == std::string_view::npos ? std::string_view{} : program.substr(0, slash);
    if (!component.empty() && component != ".") {
      last = component;
      break;
    }
  }
  // A path ending in ".." names a directory relative to another, not a program, so it yields
  // nothing too.
  if (last.empty() || last == ".." || !text::is_valid_utf8(last)) return std::nullopt;
  return last;
}

bool colour_errors(bool stderr_is_terminal, const char* term) {
  return stderr_is_terminal && !(term && std::strcmp(term, "dumb") == 0);
}

double jaro_winkler(std::string_view a, std::string_view b) {
  const std::u32string x = code_points(a), y = code_points(b);
  const double j = jaro(x, y);
  std::size_t prefix = 0;
  while (prefix < 4 && prefix < x.size() && prefix < y.size() && x[prefix] == y[prefix]) ++prefix;
  // The bonus closes part of the gap to 1, a tenth for each shared leading character: "hepl" and
  // "help" share two, so 0.917 rises by 0.2 * 0.083 to about 0.933.
  return j + 0.1 * static_cast<double>(prefix) * (1.0 - j);
}

// Order matters: "abc --help" shows the help although a token was given, while "abc def --help"
// fails at "def" before the flag is seen. An empty list is allowed and ends as a missing token.
Outcome parse(std::span<const std::string_view> args) {
  const Names names = names_for(args.empty() ? std::string_view{} : args[0]);
  const auto fail = [](std::vector<Piece> message) {
    return Outcome{Outcome::Kind::error, {}, 0, std::move(message)};
  };
  const auto help = [&] { return Outcome{Outcome::Kind::help, {}, 0, help_screen(names)}; };
  const auto show_version = [&] {
    return Outcome{Outcome::Kind::version, {}, 0, version_line(names)};
  };

  std::optional<std::size_t> token;
  bool options_ended = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // Only the first "--" is a separator. After it, arguments that begin with a dash are plain
    // values, a second "--" included.
    if (!options_ended && arg == "--") {
      options_ended = true;
    } else if (!options_ended && arg.size() > 2 && arg.starts_with("--")) {
      const std::string_view name = arg.substr(2);
      if (name == "help") return help();
      if (name == "version") return show_version();
      return fail(unexpected(names, arg, suggestion(name)));
    } else if (!options_ended && arg.size() > 1 && arg[0] == '-') {
      // A group of short flags: both known ones end parsing, so only the first letter counts.
      const CodePoint letter = decode(arg.substr(1));
      if (letter.value == 'h') return help();
      if (letter.value == 'V') return show_version();
      // Reports just the offending flag, "-x" for "-xyz", and cuts after a whole code point so
      // that a multi-byte letter is not split.
      return fail(unexpected(names, arg.substr(0, 1 + letter.length), std::nullopt));
    } else if (!token) {
      // The index is stored rather than the text, so an empty argument still counts as given. A
      // lone "-" lands here as well.
      token = i;
    } else {
      return fail(unexpected(names, arg, std::nullopt));
    }
  }
  if (!token) return fail(missing_token(names));
  return Outcome{Outcome::Kind::run, std::string(args[*token]), *token, {}};
}

}  // namespace corvane::cli
