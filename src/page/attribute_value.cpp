#include "page/attribute_value.h"

#include "page/html_tokens.h"
#include "text/utf8.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvane::page {
namespace {

using namespace html_tokens;

constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// The offset of the first byte at or after `i` that is not printable ASCII other than "&", or the
// end of `s`. Sixteen bytes at a time where the processor can: most of a value is such runs
// between its "&quot;"s.
std::size_t end_of_printable_run(std::string_view s, std::size_t i) {
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20), ampersand = _mm_set1_epi8('&'), del = _mm_set1_epi8(0x7F);
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    // Compared as signed, the bytes from 0x80 up are below the space too.
    const __m128i stops = _mm_or_si128(_mm_cmplt_epi8(bytes, space),
                                       _mm_or_si128(_mm_cmpeq_epi8(bytes, ampersand), _mm_cmpeq_epi8(bytes, del)));
    if (const int mask = _mm_movemask_epi8(stops)) return i + static_cast<unsigned>(__builtin_ctz(mask));
  }
#endif
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c >= 0x7F || c == '&') break;
  }
  return i;
}

// What the tokenizer makes of the numeric references 0x80 to 0x9F: Windows-1252, whose five
// unassigned bytes stand for the C1 control of the same number.
constexpr std::array<char16_t, 32> windows_1252 = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// A character of the input stream that the parser reads as U+FFFD: a C1 control or a noncharacter
// (the C0 controls are ASCII, handled before this).
bool replaced_by_parser(char32_t cp) {
  return cp <= 0x9F || (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_digit(char c) {
  if (is_digit(c)) return c - '0';
  const char l = lower(c);
  return l >= 'a' && l <= 'f' ? l - 'a' + 10 : -1;
}

// The numeric reference whose "#" begins `s`: its length from the "#" and its code point. Zero
// length when no digit follows (the "&" then stands for itself); nullopt when its number reaches
// 2^31, which the parser's signed arithmetic does not hold.
struct NumericReference {
  std::size_t length;
  char32_t code_point;
};
std::optional<NumericReference> numeric_reference(std::string_view s) {
  const bool hex = s.size() > 1 && lower(s[1]) == 'x';
  std::size_t i = hex ? 2 : 1;
  const std::size_t digits = i;
  std::uint64_t value = 0;
  for (; i < s.size(); ++i) {
    const int digit = hex ? hex_digit(s[i]) : is_digit(s[i]) ? s[i] - '0' : -1;
    if (digit < 0) break;
    value = value * (hex ? 16 : 10) + static_cast<unsigned>(digit);
    if (value > 0x7FFFFFFF) return std::nullopt;
  }
  if (i == digits) return NumericReference{0, 0};
  if (i < s.size() && s[i] == ';') ++i;
  auto cp = static_cast<char32_t>(value);
  if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF))
    cp = 0xFFFD;
  else if (value >= 0x80 && value <= 0x9F)
    cp = windows_1252[value - 0x80];
  return NumericReference{i, cp};
}

// The decoded value, written into a string of the text's own size: every reference is shorter
// decoded, and only U+FFFD may take more bytes than what it replaces, so the string grows only
// then.
class Output {
 public:
  explicit Output(std::size_t size) : text_(size, '\0') {}

  void append(std::string_view s) {
    if (s.empty()) return;  // its data may be null, which memcpy must not get
    room(s.size());
    std::memcpy(text_.data() + size_, s.data(), s.size());
    size_ += s.size();
  }
  void push_back(char c) {
    room(1);
    text_[size_++] = c;
  }
  std::string text() && {
    text_.resize(size_);
    return std::move(text_);
  }

 private:
  void room(std::size_t n) {
    if (text_.size() - size_ < n) text_.resize(std::max(2 * text_.size(), size_ + n));
  }

  std::string text_;
  std::size_t size_ = 0;  // written so far
};

}  // namespace

std::optional<std::string> decode_attribute_value(std::string_view raw) {
  Output out(raw.size());
  const std::size_t n = raw.size();
  std::size_t kept = 0;  // raw[kept, i) stands as it is, not yet copied
  std::size_t i = 0;
  // Copies what stands as it is, and passes over raw[i, i + length), whose decoding the caller
  // writes next.
  auto skip = [&](std::size_t length) -> Output& {
    out.append(raw.substr(kept, i - kept));
    i += length;
    kept = i;
    return out;
  };
  while ((i = end_of_printable_run(raw, i)) < n) {
    const auto c = static_cast<unsigned char>(raw[i]);
    if (c < 0x80) {
      if (c == '\t' || c == '\n' || c == '\f') {
        ++i;  // white space stands as it is
      } else if (c == '&') {
        const std::string_view rest = raw.substr(i + 1);
        if (rest.starts_with('#')) {
          const auto reference = numeric_reference(rest);
          if (!reference) return std::nullopt;
          if (reference->length == 0) {
            ++i;
            continue;
          }
          std::string utf8;
          text::append_utf8(reference->code_point, utf8);
          skip(1 + reference->length).append(utf8);
        } else if (const auto fixed = fixed_reference_at(rest)) {
          skip(1 + fixed->name.size()).push_back(fixed->value);
        } else if (!rest.empty() && is_alpha(rest[0])) {
          return std::nullopt;  // a name only the parser's table knows
        } else {
          ++i;  // no name starts otherwise: "&" as itself
        }
      } else if (c == '\r') {
        skip(i + 1 < n && raw[i + 1] == '\n' ? 2 : 1).push_back('\n');
      } else {
        skip(1).append(replacement_character);  // NUL, a control or DEL
      }
      continue;
    }
    const text::Utf8Sequence sequence = text::next_utf8_sequence(raw.substr(i));
    if (sequence.valid && !replaced_by_parser(sequence.code_point))
      i += sequence.length;
    else
      skip(sequence.length).append(replacement_character);
  }
  out.append(raw.substr(kept));
  return std::move(out).text();
}

}  // namespace corvane::page
