#include "page/id_absence.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

namespace corvane::page {
namespace {

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex(unsigned char c) { return is_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); }
bool is_alnum(unsigned char c) { return is_digit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }

// A longer run is not checked but parsed, which bounds the check's memory (eight bytes a
// character of the run) on hostile pages; real pages break their runs far sooner.
constexpr std::size_t longest_checked_run = 64u << 10;

// The longest named character reference, "CounterClockwiseContourIntegral;", has 31 letters.
constexpr std::size_t longest_reference_name = 32;

// What the check needs to know about one id: which characters may take part in a span that
// decodes to it, and where each character sits in it.
struct IdShape {
  std::array<bool, 256> in_span{};          // the id's own characters and those of references
  // For the bound below: -1 for a character outside any spelling, else how many of the id's
  // characters it may stand for at most: 2 for "&", 1 for the id's own, 0 for the rest.
  std::array<std::int8_t, 256> reach{};
  std::array<std::uint64_t, 128> at{};      // bit j set: the id's character j is this one
  std::uint64_t done = 0;                   // the bit past the id's last character
  std::uint64_t all = 0;                    // bits 0 to the id's length

  explicit IdShape(std::string_view id) {
    for (unsigned c = 0; c < 256; ++c) in_span[c] = is_alnum(c) || c == '&' || c == '#' || c == ';';
    for (std::size_t j = 0; j < id.size(); ++j) {
      const auto c = static_cast<unsigned char>(id[j]);
      in_span[c] = true;
      at[c] |= std::uint64_t{1} << j;
    }
    for (unsigned c = 0; c < 256; ++c) reach[c] = !in_span[c] ? -1 : c == '&' ? 2 : at[c & 0x7F] != 0 && c < 128;
    done = std::uint64_t{1} << id.size();
    all = (done << 1) - 1;
  }
};

// The value a numeric reference stands for, as the tokenizer decodes it, when that is ASCII;
// -1 otherwise (U+FFFD, a Windows-1252 remapping or any other non-ASCII character).
int numeric_value(std::string_view digits, bool hex) {
  std::uint32_t value = 0;
  for (char d : digits) {
    const unsigned v = is_digit(d) ? d - '0' : (d | 0x20) - 'a' + 10;
    value = value * (hex ? 16 : 10) + v;
    if (value > 0x7F) return -1;
  }
  return value == 0 ? -1 : static_cast<int>(value);  // NUL becomes U+FFFD
}

// Whether some part of `run` (characters that may all sit in a span decoding to the id) decodes
// to the id. Each bit j of a position's state says: a span that ends here has decoded the id's
// first j characters.
bool run_may_spell(std::string_view run, const IdShape& shape, std::vector<std::uint64_t>& state) {
  const std::size_t n = run.size();
  state.assign(n + 1, 0);
  for (std::size_t i = 0; i <= n; ++i) {
    std::uint64_t here = (state[i] | 1) & shape.all;  // a span may start anywhere
    if (here & shape.done) return true;
    if (i == n) break;
    const auto c = static_cast<unsigned char>(run[i]);
    // The character itself.
    if (c < 128) state[i + 1] |= (here & shape.at[c]) << 1;
    if (c != '&' || i + 1 == n) continue;
    const auto next = static_cast<unsigned char>(run[i + 1]);
    if (next == '#') {
      // "&#" digits or "&#x" hex digits, then an optional ";": exactly one character.
      const bool hex = i + 2 < n && (run[i + 2] == 'x' || run[i + 2] == 'X');
      std::size_t end = i + (hex ? 3 : 2);
      const std::size_t digits_start = end;
      while (end < n && (hex ? is_hex(run[end]) : is_digit(run[end]))) ++end;
      if (end == digits_start) continue;  // not a reference: "&" and "#" stand as they are
      const int value = numeric_value(run.substr(digits_start, end - digits_start), hex);
      if (end < n && run[end] == ';') ++end;
      if (value > 0) state[end] |= (here & shape.at[value]) << 1;
    } else if (is_alnum(next)) {
      // A name the tokenizer may know, with or without its ";": any one or two characters.
      for (std::size_t end = i + 2; end <= n && end - i - 1 <= longest_reference_name; ++end) {
        const std::uint64_t spelled = (here << 1) | (here << 2);
        state[end] |= spelled;
        if (end < n && run[end] == ';') state[end + 1] |= spelled;
        if (end == n || !is_alnum(run[end])) break;
      }
    }
  }
  return false;
}

}  // namespace

bool proves_id_absent(std::string_view text, std::string_view id) {
  if (id.empty() || id.size() > 62) return false;
  for (char c : id)
    if (c < 0x21 || c > 0x7E || c == '&') return false;

  // A literal copy anywhere.
  if (::memmem(text.data(), text.size(), id.data(), id.size()) != nullptr) return false;

  // Otherwise only a run holding a reference could spell it.
  const IdShape shape(id);
  std::vector<std::uint64_t> state;
  const char* const begin = text.data();
  const std::size_t n = text.size();
  std::size_t from = 0;
  while (from < n) {
    const void* amp = std::memchr(begin + from, '&', n - from);
    if (amp == nullptr) break;
    // The run around it, and a quick bound before the exact check: no reference stands for more
    // characters than it is long, nor for more than two, and every other character of a spelling
    // is one of the id's own. So the run must be as long as the id, and its "&"s counted twice
    // with its copies of the id's characters must make up the id's length.
    std::size_t start = static_cast<const char*>(amp) - begin;
    std::size_t end = start + 1;
    std::size_t reach = 2;
    for (int r; start > from && (r = shape.reach[static_cast<unsigned char>(text[start - 1])]) >= 0; --start) reach += r;
    for (int r; end < n && (r = shape.reach[static_cast<unsigned char>(text[end])]) >= 0; ++end) reach += r;
    if (end - start > longest_checked_run) return false;
    if (end - start >= id.size() && reach >= id.size() &&
        run_may_spell(text.substr(start, end - start), shape, state))
      return false;
    from = end;
  }
  return true;
}

}  // namespace corvane::page
