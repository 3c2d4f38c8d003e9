#include "page/id_absence.h"

#include "page/html_tokens.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif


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
  std::array<bool, 256> in_id{};            // the id's own characters

  explicit IdShape(std::string_view id) {
    for (unsigned c = 0; c < 256; ++c) in_span[c] = is_alnum(c) || c == '&' || c == '#' || c == ';';
    for (std::size_t j = 0; j < id.size(); ++j) {
      const auto c = static_cast<unsigned char>(id[j]);
      in_span[c] = true;
      in_id[c] = true;
      at[c] |= std::uint64_t{1} << j;
    }
    for (unsigned c = 0; c < 256; ++c) reach[c] = !in_span[c] ? -1 : c == '&' ? 2 : at[c & 0x7F] != 0 && c < 128;
    done = std::uint64_t{1} << id.size();
    all = (done << 1) - 1;
  }
};

// What a numeric reference stands for, as the parser decodes it: its character when that is
// ASCII; `not_ascii` for any other (U+FFFD, a Windows-1252 remapping, ...); `any_character` for
// a number of 2^31 or more, which wraps around in the parser's signed arithmetic and may come out
// as any character at all.
constexpr int not_ascii = -1;
constexpr int any_character = -2;
int numeric_value(std::string_view digits, bool hex) {
  std::uint64_t value = 0;
  for (char d : digits) {
    const unsigned v = is_digit(d) ? d - '0' : (d | 0x20) - 'a' + 10;
    value = value * (hex ? 16 : 10) + v;
    if (value > 0x7FFFFFFF) return any_character;
  }
  return value == 0 || value > 0x7F ? not_ascii : static_cast<int>(value);  // NUL becomes U+FFFD
}

// Whether no attribute value holding the "&" at `text[at]` can decode to the id, whatever its
// other characters. An attribute value ends only at a quote, a space, ">" or the end of the text,
// never inside a reference, so a value that holds this "&" holds all of what follows it here up
// to the end of its reference. Then the "&" either stands as itself, which the id never holds,
// or the reference decodes to one character that is not the id's. The references known here are
// those whose decoding is fixed whatever follows them: numeric ones below 2^31 (the tokenizer
// takes every digit), and the common names of markup escapes spelled with their ";" (no longer name starts
// with "quot;"; without the ";", "&quot" may be taken literally or be a prefix of another name,
// so it goes to the exact check instead). Pages escape their attributes' JSON this way, so most
// of their "&"s end here, each breaking its run of characters in two.
bool reference_cannot_spell(std::string_view text, std::size_t at, const IdShape& shape) {
  const std::size_t n = text.size();
  if (at + 1 == n) return true;  // "&" last: itself
  const auto next = static_cast<unsigned char>(text[at + 1]);
  if (next == '#') {
    const bool hex = at + 2 < n && (text[at + 2] == 'x' || text[at + 2] == 'X');
    std::size_t end = at + (hex ? 3 : 2);
    const std::size_t digits_start = end;
    while (end < n && (hex ? is_hex(text[end]) : is_digit(text[end]))) ++end;
    if (end == digits_start) return true;  // "&#" without digits: itself
    const int value = numeric_value(text.substr(digits_start, end - digits_start), hex);
    return value == not_ascii || (value > 0 && !shape.in_id[value]);
  }
  if (!is_alnum(next)) return true;  // no reference at all: itself
  const auto fixed = html_tokens::fixed_reference_at(text.substr(at + 1));
  return fixed && !shape.in_id[static_cast<unsigned char>(fixed->value)];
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
      if (value == any_character)
        state[end] |= here << 1;
      else if (value > 0)
        state[end] |= (here & shape.at[value]) << 1;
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

// The "&"s of a text, visited in order: each either cannot take part in a spelling of the id, or
// the run of characters around it is checked exactly. A "&" inside a run already checked is
// skipped.
class AmpersandWalk {
 public:
  AmpersandWalk(std::string_view text, std::string_view id) : text_(text), id_size_(id.size()), shape_(id) {}

  bool id_holds(unsigned char c) const { return shape_.in_id[c]; }

  // Whether some span holding the "&" at `at` may decode to the id (or its run is too long to tell).
  bool may_spell_at(std::size_t at) {
    if (at < from_) return false;
    if (reference_cannot_spell(text_, at, shape_)) {
      // No span holds this "&": spans start after it.
      from_ = floor_ = at + 1;
      return false;
    }
    // The run around it, and a quick bound before the exact check: no reference stands for more
    // characters than it is long, nor for more than two, and every other character of a spelling
    // is one of the id's own. So the run must be as long as the id, and its "&"s counted twice
    // with its copies of the id's characters must make up the id's length.
    const std::size_t n = text_.size();
    std::size_t start = at;
    std::size_t end = at + 1;
    std::size_t reach = 2;
    // A "&" that no span holds ends the run too.
    auto extends = [&](std::size_t c, int& r) {
      r = shape_.reach[static_cast<unsigned char>(text_[c])];
      return r >= 0 && (text_[c] != '&' || !reference_cannot_spell(text_, c, shape_));
    };
    for (int r; start > floor_ && extends(start - 1, r); --start) reach += r;
    for (int r; end < n && extends(end, r); ++end) reach += r;
    if (end - start > longest_checked_run) return true;
    if (end - start >= id_size_ && reach >= id_size_ && run_may_spell(text_.substr(start, end - start), shape_, state_))
      return true;
    from_ = floor_ = end;
    return false;
  }

 private:
  std::string_view text_;
  std::size_t id_size_;
  IdShape shape_;
  std::vector<std::uint64_t> state_;
  std::size_t from_ = 0;   // "&"s before this were taken care of
  std::size_t floor_ = 0;  // no span that may spell the id starts before this
};

constexpr std::size_t maybe_spelled = std::string_view::npos;

// What a block of the scan below found: bit j of `copies` where the id's first and last
// characters stand at their distance from `p[i + j]`, of `amps` where a "&" stands. True when
// the id may be spelled there.
bool block_may_spell(const char* p, std::size_t i, unsigned copies, unsigned amps, std::string_view id,
                     AmpersandWalk& walk) {
  for (; copies != 0; copies &= copies - 1)
    if (std::memcmp(p + i + __builtin_ctz(copies), id.data(), id.size()) == 0) return true;
  for (; amps != 0; amps &= amps - 1)
    if (walk.may_spell_at(i + __builtin_ctz(amps))) return true;
  return false;
}

// The scan of whole blocks: where a "&" stands, and where the id's first and last characters
// stand at their distance (a literal copy is then compared in full). Pages have a "&" every 40
// bytes or so, nearly all of them "&quot;" in the JSON of an attribute: those are recognised
// here without a branch and left out when the id has no '"' (the walk stops its runs at them
// all the same), so most blocks end at the first test. Built for SSE2 (every x86-64) and AVX2
// (twice the width, chosen at run time); each returns where its blocks end, or `maybe_spelled`.

// The bytes a block reads past its start: the id's last character, and the ";" of "&quot;".
std::size_t scan_reach(std::string_view id) { return std::max<std::size_t>(id.size() - 1, 5); }

#if defined(__x86_64__)
std::size_t scan_blocks_sse2(std::string_view text, std::string_view id, AmpersandWalk& walk) {
  const char* const p = text.data();
  auto load = [p](std::size_t at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at)); };
  const __m128i ampersand = _mm_set1_epi8('&'), q = _mm_set1_epi8('q'), u = _mm_set1_epi8('u'),
                o = _mm_set1_epi8('o'), t = _mm_set1_epi8('t'), semicolon = _mm_set1_epi8(';'),
                first_char = _mm_set1_epi8(id.front()), last_char = _mm_set1_epi8(id.back());
  const __m128i quote_breaks = _mm_set1_epi8(walk.id_holds('"') ? 0 : -1);
  const std::size_t last = id.size() - 1, reach = scan_reach(id);
  std::size_t i = 0;
  for (; i + 16 + reach <= text.size(); i += 16) {
    const __m128i heads = load(i);
    const __m128i amps = _mm_cmpeq_epi8(heads, ampersand);
    const __m128i copies = _mm_and_si128(_mm_cmpeq_epi8(heads, first_char), _mm_cmpeq_epi8(load(i + last), last_char));
    __m128i quots = _mm_and_si128(_mm_and_si128(quote_breaks, _mm_cmpeq_epi8(load(i + 1), q)),
                                  _mm_and_si128(_mm_cmpeq_epi8(load(i + 2), u), _mm_cmpeq_epi8(load(i + 3), o)));
    quots = _mm_and_si128(quots, _mm_and_si128(_mm_cmpeq_epi8(load(i + 4), t), _mm_cmpeq_epi8(load(i + 5), semicolon)));
    if (_mm_movemask_epi8(_mm_or_si128(copies, _mm_andnot_si128(quots, amps))) == 0) continue;
    if (block_may_spell(p, i, static_cast<unsigned>(_mm_movemask_epi8(copies)),
                        static_cast<unsigned>(_mm_movemask_epi8(amps)), id, walk))
      return maybe_spelled;
  }
  return i;
}

__attribute__((target("avx2")))
std::size_t scan_blocks_avx2(std::string_view text, std::string_view id, AmpersandWalk& walk) {
  const char* const p = text.data();
  auto load = [p](std::size_t at) __attribute__((target("avx2"))) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + at));
  };
  const __m256i ampersand = _mm256_set1_epi8('&'), q = _mm256_set1_epi8('q'), u = _mm256_set1_epi8('u'),
                o = _mm256_set1_epi8('o'), t = _mm256_set1_epi8('t'), semicolon = _mm256_set1_epi8(';'),
                first_char = _mm256_set1_epi8(id.front()), last_char = _mm256_set1_epi8(id.back());
  const __m256i quote_breaks = _mm256_set1_epi8(walk.id_holds('"') ? 0 : -1);
  const std::size_t last = id.size() - 1, reach = scan_reach(id);
  std::size_t i = 0;
  for (; i + 32 + reach <= text.size(); i += 32) {
    const __m256i heads = load(i);
    const __m256i amps = _mm256_cmpeq_epi8(heads, ampersand);
    const __m256i copies = _mm256_and_si256(_mm256_cmpeq_epi8(heads, first_char), _mm256_cmpeq_epi8(load(i + last), last_char));
    __m256i quots = _mm256_and_si256(_mm256_and_si256(quote_breaks, _mm256_cmpeq_epi8(load(i + 1), q)),
                                     _mm256_and_si256(_mm256_cmpeq_epi8(load(i + 2), u), _mm256_cmpeq_epi8(load(i + 3), o)));
    quots = _mm256_and_si256(quots, _mm256_and_si256(_mm256_cmpeq_epi8(load(i + 4), t), _mm256_cmpeq_epi8(load(i + 5), semicolon)));
    if (_mm256_testz_si256(_mm256_or_si256(copies, _mm256_andnot_si256(quots, amps)), _mm256_set1_epi8(-1))) continue;
    if (block_may_spell(p, i, static_cast<unsigned>(_mm256_movemask_epi8(copies)),
                        static_cast<unsigned>(_mm256_movemask_epi8(amps)), id, walk))
      return maybe_spelled;
  }
  return i;
}
#endif

std::size_t scan_blocks(std::string_view text, std::string_view id, AmpersandWalk& walk, BlockScan scan) {
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (scan == BlockScan::widest && avx2) return scan_blocks_avx2(text, id, walk);
  if (scan != BlockScan::none) return scan_blocks_sse2(text, id, walk);
#endif
  return 0;  // the plain scan does it all
}

}  // namespace

bool proves_id_absent(std::string_view text, std::string_view id) {
  return proves_id_absent(text, id, BlockScan::widest);
}

bool proves_id_absent(std::string_view text, std::string_view id, BlockScan scan) {
  if (id.empty() || id.size() > 62) return false;
  for (char c : id)
    if (c < 0x21 || c > 0x7E || c == '&') return false;

  // One pass for both ways to spell the id: a literal copy anywhere, or a run holding a reference.
  AmpersandWalk walk(text, id);
  std::size_t i = scan_blocks(text, id, walk, scan);
  if (i == maybe_spelled) return false;
  const char* const p = text.data();
  const std::size_t n = text.size();
  // The rest of the text.
  if (::memmem(p + i, n - i, id.data(), id.size()) != nullptr) return false;
  for (const void* amp; i < n && (amp = std::memchr(p + i, '&', n - i)) != nullptr;) {
    const std::size_t at = static_cast<const char*>(amp) - p;
    if (walk.may_spell_at(at)) return false;
    i = at + 1;
  }
  return true;
}

}  // namespace corvane::page
