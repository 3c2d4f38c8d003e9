/*
 * Parses JSON text into a tree of `Value`s and gives `Value` its copying, moving and destruction.
 * `Reader` makes one pass with a cursor and keeps open containers on its own stacks instead of
 * recursing, so nesting costs no call stack while reading. A helper that fails records a message
 * and a position and returns false; each caller returns at once, and `run` turns the record into a
 * `JsonError` with line and column. Objects are sorted by name when they close, which the binary
 * search in `Object::find` relies on.
 */
#include "record/json.h"

#include "text/utf8.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <system_error>

namespace corvane::record {

std::string JsonError::to_string() const {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

// Boost calls this when `value()` is asked of a result that holds an error, so the caller gets an
// exception with the full text.
void throw_exception_from_error(const JsonError& error, const boost::source_location&) {
  throw std::runtime_error(error.to_string());
}

// ---------------------------------------------------------------------------------------------
// Value

Value::Value(const Value& other) { copy_from(other); }
Value::Value(Value&& other) noexcept { move_from(std::move(other)); }

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    // The copy is made before anything is destroyed: if it throws, the old value stays, and
    // `other` may be an element of this very value.
    Value copy(other);
    destroy();
    move_from(std::move(copy));
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this != &other) {
    destroy();
    move_from(std::move(other));
  }
  return *this;
}

Value::~Value() { destroy(); }

// The active member must be destroyed by hand, as its type depends on `kind_`. Setting the kind to
// null afterwards makes a second call harmless.
void Value::destroy() noexcept {
  switch (kind_) {
    case Kind::string: s_.~basic_string(); break;
    case Kind::array: a_.~vector(); break;
    case Kind::object: o_.~Object(); break;
    default: break;
  }
  kind_ = Kind::null;
}

// Constructs into raw storage, so nothing may be alive in it: callers are a constructor or have
// just called `destroy`. `other` keeps its kind and a moved-from member, which its own destructor
// still destroys.
void Value::move_from(Value&& other) noexcept {
  kind_ = other.kind_;
  switch (kind_) {
    case Kind::null: break;
    case Kind::boolean: b_ = other.b_; break;
    case Kind::unsigned_integer: u_ = other.u_; break;
    case Kind::signed_integer: i_ = other.i_; break;
    case Kind::floating: d_ = other.d_; break;
    case Kind::string: new (&s_) std::string(std::move(other.s_)); break;
    case Kind::array: new (&a_) Array(std::move(other.a_)); break;
    case Kind::object: new (&o_) Object(std::move(other.o_)); break;
  }
}

void Value::copy_from(const Value& other) {
  // The kind is written last. If a copy below throws, the kind does not name a member that was
  // never constructed.
  kind_ = Kind::null;
  switch (other.kind_) {
    case Kind::null: break;
    case Kind::boolean: b_ = other.b_; break;
    case Kind::unsigned_integer: u_ = other.u_; break;
    case Kind::signed_integer: i_ = other.i_; break;
    case Kind::floating: d_ = other.d_; break;
    case Kind::string: new (&s_) std::string(other.s_); break;
    case Kind::array: new (&a_) Array(other.a_); break;
    case Kind::object: new (&o_) Object(other.o_); break;
  }
  kind_ = other.kind_;
}

// Relies on members being sorted by byte order. Returns null when the name is absent; otherwise
// the pointer refers into this object.
const Value* Object::find(std::string_view name) const noexcept {
  auto it = std::lower_bound(members_.begin(), members_.end(), name,
                             [](const Member& m, std::string_view n) { return std::string_view(m.first) < n; });
  if (it == members_.end() || it->first != name) return nullptr;
  return &it->second;
}

// ---------------------------------------------------------------------------------------------
// Reader

namespace {

constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kExpectedValue = "expected value";
constexpr const char* kExpectedIdent = "expected ident";
constexpr const char* kExpectedColon = "expected `:`";
constexpr const char* kExpectedListEnd = "expected `,` or `]`";
constexpr const char* kExpectedObjectEnd = "expected `,` or `}`";
constexpr const char* kKeyNotString = "key must be a string";
constexpr const char* kTrailingComma = "trailing comma";
constexpr const char* kTrailingCharacters = "trailing characters";
constexpr const char* kInvalidNumber = "invalid number";
constexpr const char* kNumberOutOfRange = "number out of range";
constexpr const char* kInvalidEscape = "invalid escape";
constexpr const char* kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr const char* kUnexpectedEndOfHex = "unexpected end of hex escape";
constexpr const char* kInvalidCodePoint = "invalid unicode code point";
constexpr const char* kRecursionLimit = "recursion limit exceeded";

// How a byte inside a string is handled.
enum : std::uint8_t { kPlain, kQuote, kBackslash, kControl, kMultibyte };

// Entries not set here stay 0, which is `kPlain`; that includes DEL (0x7F), which JSON allows in
// strings.
constexpr std::array<std::uint8_t, 256> kStringClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = kControl;
  for (int c = 0x80; c < 0x100; ++c) t[c] = kMultibyte;
  t['"'] = kQuote;
  t['\\'] = kBackslash;
  return t;
}();

constexpr std::array<std::int8_t, 256> kHexValue = [] {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int c = '0'; c <= '9'; ++c) t[c] = static_cast<std::int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t[c] = static_cast<std::int8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t[c] = static_cast<std::int8_t>(c - 'A' + 10);
  return t;
}();

// Characters below '0' wrap round: '/' gives 255, which is not below 10, so one comparison covers
// both ends.
inline bool is_digit(char c) noexcept { return static_cast<unsigned char>(c - '0') < 10; }
inline bool is_space(char c) noexcept { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// True when one of the eight bytes at `p` is a quote, a backslash, a control character or
// not ASCII. The bit tricks are exact for "any byte"; they may misplace which one.
inline bool has_string_special(const char* p) noexcept {
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  constexpr std::uint64_t highs = 0x8080808080808080ULL;
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  // The XOR turns a quote, or in the next line a backslash, into a zero byte, and `(x - ones) &
  // ~x` sets the top bit of a zero byte. Subtracting 0x20 sets it for control characters (0x1F
  // becomes 0xFF), and `w` itself has it for bytes that are not ASCII. A borrow can mark a
  // neighbour only when a byte below it already qualified.
  const std::uint64_t q = w ^ (ones * '"');
  const std::uint64_t b = w ^ (ones * '\\');
  const std::uint64_t t = ((q - ones) & ~q) | ((b - ones) & ~b) | (w - ones * 0x20) | w;
  return (t & highs) != 0;
}

std::uint64_t name_prefix(const std::string& name) noexcept {
  std::uint64_t prefix = 0;
  const std::size_t n = std::min<std::size_t>(name.size(), 8);
  // The first character goes into the highest byte, so comparing the integers compares the names:
  // "id" gives 0x6964000000000000. Equal prefixes prove nothing, as names may differ later or only
  // in length, so the caller then compares in full.
  for (std::size_t i = 0; i < n; ++i) prefix |= std::uint64_t{static_cast<unsigned char>(name[i])} << (56 - 8 * i);
  return prefix;
}

// Reads one document. `begin_`, `p_` and `end_` point into the caller's text, which must outlive
// the reader. `elements_` and `members_` each hold the contents of all open arrays or objects end
// to end, and each frame marks where its own share starts.
class Reader {
 public:
  explicit Reader(std::string_view text) noexcept
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  boost::system::result<Value, JsonError> run() {
    Value value;
    if (!read_document(value)) return error();
    return value;
  }

 private:
  struct Frame {
    bool object;
    std::size_t start;  // index of the frame's first element or member on its stack
  };

  // Records the first error; `at` is just after the byte where reading stopped.
  bool fail(const char* message, const char* at) noexcept {
    error_ = message;
    error_at_ = at;
    return false;
  }
  // The byte at p_ was looked at but not taken.
  bool fail_peek(const char* message) noexcept { return fail(message, p_ < end_ ? p_ + 1 : end_); }

  void skip_space() noexcept {
    while (p_ < end_ && is_space(*p_)) ++p_;
  }

  bool read_document(Value& out);
  bool read_ident(const char* rest) noexcept;
  bool read_number(bool positive, Value& out);
  bool read_string(std::string& out);
  bool read_escape(std::string& out);
  bool read_hex4(std::uint32_t& out) noexcept;
  bool skip_utf8() noexcept;
  bool read_key();
  Object close_object(std::size_t start);
  JsonError error() const;

  const char* begin_;
  const char* p_;
  const char* end_;
  const char* error_ = nullptr;
  const char* error_at_ = nullptr;
  std::vector<Frame> frames_;
  std::vector<Value> elements_;
  std::vector<Object::Member> members_;
  struct SortKey {
    std::uint64_t prefix;
    std::uint32_t index;
  };
  // Kept between objects so that its memory is reused.
  std::vector<SortKey> order_;
};

JsonError Reader::error() const {
  std::size_t line = 1;
  const char* line_start = begin_;
  for (const char* q = begin_; q < error_at_ && (q = static_cast<const char*>(std::memchr(q, '\n', error_at_ - q)));) {
    ++line;
    line_start = ++q;
  }
  return JsonError{error_, line, static_cast<std::size_t>(error_at_ - line_start)};
}

// Alternates between reading a value and placing it. In [1,{"a":2}] the 1 goes to `elements_`, "{"
// opens a second frame, the name "a" is stored in `members_` and 2 fills its value. "}" makes the
// object the current value, the inner loop places it after the 1, and "]" gathers both into the
// array.
bool Reader::read_document(Value& current) {
  for (;;) {
    // A value is due.
    skip_space();
    if (p_ == end_) return fail_peek(kEofValue);
    switch (*p_) {
      case '[':
      case '{': {
        // Checked before the bracket is taken, so even an empty container is refused at the limit.
        // The bound also limits how deep the recursive destruction and copying of a `Value` can
        // go.
        if (frames_.size() == max_nesting) return fail_peek(kRecursionLimit);
        const bool object = *p_++ == '{';
        skip_space();
        if (object) {
          if (p_ == end_) return fail_peek(kEofObject);
          if (*p_ == '}') {
            // An empty container needs no frame: it is complete at once and goes to the placing
            // loop like a scalar.
            ++p_;
            current = Value(Object());
            break;
          }
          // Must come before `read_key`, which appends to `members_`; otherwise the frame would
          // start after its own first member.
          frames_.push_back({true, members_.size()});
          if (!read_key()) return false;
        } else {
          if (p_ == end_) return fail_peek(kEofList);
          if (*p_ == ']') {
            ++p_;
            current = Value(Array());
            break;
          }
          frames_.push_back({false, elements_.size()});
        }
        continue;
      }
      case '"': {
        ++p_;
        std::string s;
        if (!read_string(s)) return false;
        current = Value(std::move(s));
        break;
      }
      case 't':
        ++p_;
        if (!read_ident("rue")) return false;
        current = Value(true);
        break;
      case 'f':
        ++p_;
        if (!read_ident("alse")) return false;
        current = Value(false);
        break;
      case 'n':
        ++p_;
        if (!read_ident("ull")) return false;
        current = Value();
        break;
      case '-':
        // Takes the sign; `read_number` steps back over it where it needs the whole text.
        ++p_;
        if (!read_number(false, current)) return false;
        break;
      case '0': case '1': case '2': case '3': case '4':
      case '5': case '6': case '7': case '8': case '9':
        if (!read_number(true, current)) return false;
        break;
      default:
        return fail_peek(kExpectedValue);
    }

    // `current` is complete: hand it to its container, closing containers as they end.
    for (;;) {
      skip_space();
      if (frames_.empty()) {
        // The outermost value is complete and white space has been skipped, so anything left is an
        // error.
        return p_ == end_ || fail_peek(kTrailingCharacters);
      }
      const Frame frame = frames_.back();
      if (!frame.object) {
        elements_.push_back(std::move(current));
        if (p_ == end_) return fail_peek(kEofList);
        if (*p_ == ',') {
          ++p_;
          skip_space();
          // After a comma a value is due, so the text ending here is reported as a missing value,
          // not as an open list.
          if (p_ == end_) return fail_peek(kEofValue);
          if (*p_ == ']') return fail_peek(kTrailingComma);
          break;
        }
        if (*p_ != ']') return fail_peek(kExpectedListEnd);
        ++p_;
        const auto first = elements_.begin() + static_cast<std::ptrdiff_t>(frame.start);
        // Takes just this array's elements; those of enclosing arrays lie below `first` and stay.
        // The moved-from remains are erased before the frame goes.
        current = Value(Array(std::make_move_iterator(first), std::make_move_iterator(elements_.end())));
        elements_.erase(first, elements_.end());
        frames_.pop_back();
      } else {
        // `read_key` added this member with a null value. Any object nested in the value has
        // removed its own members on closing, so the last one belongs to this frame again.
        members_.back().second = std::move(current);
        if (p_ == end_) return fail_peek(kEofObject);
        if (*p_ == ',') {
          ++p_;
          skip_space();
          if (p_ == end_) return fail_peek(kEofValue);
          if (*p_ == '}') return fail_peek(kTrailingComma);
          if (!read_key()) return false;
          break;
        }
        if (*p_ != '}') return fail_peek(kExpectedObjectEnd);
        ++p_;
        current = Value(close_object(frame.start));
        frames_.pop_back();
      }
    }
  }
}

// At a byte that should open a member name: reads the name and its colon.
bool Reader::read_key() {
  // Callers have checked that the text does not end here.
  if (*p_ != '"') return fail_peek(kKeyNotString);
  ++p_;
  members_.emplace_back();
  if (!read_string(members_.back().first)) return false;
  skip_space();
  if (p_ == end_) return fail_peek(kEofObject);
  if (*p_ != ':') return fail_peek(kExpectedColon);
  ++p_;
  return true;
}

// Moves the members from `start` on into an object sorted by name; of equal names the later wins.
Object Reader::close_object(std::size_t start) {
  const auto first = members_.begin() + static_cast<std::ptrdiff_t>(start);
  const std::size_t n = members_.size() - start;
  std::vector<Object::Member> sorted;
  sorted.reserve(n);

  bool ascending = true;
  // Strict order is required, so equal names also take the sorting path, where duplicates are
  // dropped.
  for (std::size_t i = 1; i < n && ascending; ++i) ascending = first[i - 1].first < first[i].first;
  if (ascending) {
    sorted.assign(std::make_move_iterator(first), std::make_move_iterator(members_.end()));
  } else {
    // Sort positions by name, then by position, so that the last of equal names comes last.
    // The first eight bytes of each name, zero-padded and read big-endian, order most pairs
    // without touching the members.
    order_.resize(n);
    for (std::uint32_t i = 0; i < n; ++i) order_[i] = SortKey{name_prefix(first[i].first), i};
    std::sort(order_.begin(), order_.end(), [&](const SortKey& a, const SortKey& b) {
      if (a.prefix != b.prefix) return a.prefix < b.prefix;
      const int c = first[a.index].first.compare(first[b.index].first);
      // `std::sort` is not stable; the index keeps equal names in text order.
      return c < 0 || (c == 0 && a.index < b.index);
    });
    for (std::size_t k = 0; k < n; ++k) {
      auto& member = first[order_[k].index];
      // For {"b":1,"a":2,"a":3} the order is a:2, a:3, b:1; a:2 is skipped because the next name
      // is equal, leaving a:3 and b:1. The next member has not been moved from yet, so its name
      // can still be read.
      if (k + 1 < n && first[order_[k + 1].index].first == member.first) continue;  // a later one replaces it
      sorted.push_back(std::move(member));
    }
  }
  members_.erase(first, members_.end());
  return Object(std::move(sorted));
}

bool Reader::read_ident(const char* rest) noexcept {
  for (; *rest != '\0'; ++rest) {
    if (p_ == end_) return fail(kEofValue, end_);
    // The byte is taken before the test, so "trux" fails at column 4. What follows the word is
    // left to the caller: "truex" ends as trailing characters.
    if (*p_++ != *rest) return fail(kExpectedIdent, p_);
  }
  return true;
}

// At the first digit (after the minus sign of a negative number).
bool Reader::read_number(bool positive, Value& out) {
  // Includes the minus sign, which the conversion to a double needs.
  const char* const start = positive ? p_ : p_ - 1;
  if (p_ == end_) return fail(kEofValue, end_);
  const char lead = *p_++;
  std::uint64_t significand = 0;
  bool floating = false;
  if (lead == '0') {
    // A leading zero must stand alone: "0" and "0.5" pass, "01" does not.
    if (p_ < end_ && is_digit(*p_)) return fail_peek(kInvalidNumber);
  } else if (is_digit(lead)) {
    significand = static_cast<std::uint64_t>(lead - '0');
    while (p_ < end_ && is_digit(*p_)) {
      const auto digit = static_cast<std::uint64_t>(*p_ - '0');
      // Tests before multiplying, so nothing wraps. With 1844674407370955161 read, a next digit of
      // 5 still fits and gives the largest 64-bit value; a 6 does not.
      if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
        floating = true;  // too long for 64 bits: read as a double
        while (p_ < end_ && is_digit(*p_)) ++p_;
        break;
      }
      significand = significand * 10 + digit;
      ++p_;
    }
  } else {
    return fail(kInvalidNumber, p_);
  }

  const char* fraction = nullptr;
  if (p_ < end_ && *p_ == '.') {
    floating = true;
    fraction = ++p_;
    while (p_ < end_ && is_digit(*p_)) ++p_;
    // At least one digit must follow the point: "1." at the end of the text is an early end, "1.x"
    // an invalid number.
    if (p_ == fraction) return fail_peek(p_ < end_ ? kInvalidNumber : kEofValue);
  }
  const char* const mantissa_end = p_;

  std::int64_t exponent = 0;
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    floating = true;
    ++p_;
    bool negative_exponent = false;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) negative_exponent = *p_++ == '-';
    if (p_ == end_) return fail(kEofValue, end_);
    if (!is_digit(*p_)) return fail(kInvalidNumber, p_ + 1);
    constexpr std::int64_t limit = std::numeric_limits<std::int32_t>::max();
    while (p_ < end_ && is_digit(*p_)) {
      const int digit = *p_++ - '0';
      exponent = exponent * 10 + digit;
      // Stopping here keeps the 64-bit sum far from overflow. "0e9999999999" and "1e-9999999999"
      // become zero with the sign kept, while "1e9999999999" is out of range. The remaining digits
      // are skipped so that the cursor ends after the number.
      if (exponent > limit) {
        // The exponent does not fit 32 bits: infinite unless the number is zero or tiny.
        const bool zero = std::all_of(positive ? start : start + 1, mantissa_end,
                                      [](char c) { return c == '0' || c == '.'; });
        if (!zero && !negative_exponent) return fail(kNumberOutOfRange, p_);
        while (p_ < end_ && is_digit(*p_)) ++p_;
        out = Value(positive ? 0.0 : -0.0);
        return true;
      }
    }
    if (negative_exponent) exponent = -exponent;
  }

  if (!floating) {
    if (positive) {
      out = Value(significand);
    } else if (significand == 0) {
      // An integer has no negative zero, so "-0" becomes a double.
      out = Value(-0.0);
    } else if (significand <= std::uint64_t{1} << 63) {
      // Negates in unsigned arithmetic, where 2^63 is no overflow; it becomes the smallest signed
      // value. A larger magnitude takes the next branch and becomes the nearest double.
      out = Value(static_cast<std::int64_t>(0 - significand));
    } else {
      out = Value(-static_cast<double>(significand));
    }
    return true;
  }

  double d = 0;
  // Converts from the text rather than from `significand`, which is incomplete for long numbers
  // and lacks the fraction.
  const auto [end, ec] = std::from_chars(start, p_, d);
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: tell the two apart by the decimal exponent of the
    // leading digit, which is far from zero either way.
    const char* digits = positive ? start : start + 1;
    // "123.4e400" has three digits before the point, so its leading digit stands at 402, too
    // large. "0.001e-400" has two zeros after the point and gives -403, which becomes zero. A
    // leading 0 implies a fraction here, since zero itself is never out of range.
    std::int64_t magnitude = exponent;
    if (*digits != '0') {
      magnitude += (fraction ? fraction - 1 : mantissa_end) - digits - 1;
    } else {
      const char* q = fraction;
      while (q < mantissa_end && *q == '0') ++q;
      magnitude -= q - fraction + 1;
    }
    if (magnitude > 0) return fail(kNumberOutOfRange, p_);
    d = positive ? 0.0 : -0.0;
  } else if (ec != std::errc() || end != p_) {
    return fail(kInvalidNumber, p_);  // not reached: the grammar was checked above
  }
  out = Value(d);
  return true;
}

// After the opening quote: reads up to and including the closing quote.
bool Reader::read_string(std::string& out) {
  // Start of the run not yet copied to `out`. Plain bytes and checked UTF-8 are only stepped over
  // and are appended in one go at the closing quote or at a backslash.
  const char* segment = p_;
  for (;;) {
    while (end_ - p_ >= 8 && !has_string_special(p_)) p_ += 8;
    while (p_ < end_ && kStringClass[static_cast<unsigned char>(*p_)] == kPlain) ++p_;
    if (p_ == end_) return fail(kEofString, end_);
    switch (kStringClass[static_cast<unsigned char>(*p_)]) {
      case kQuote:
        out.append(segment, p_);
        ++p_;
        return true;
      case kBackslash:
        out.append(segment, p_);
        ++p_;
        if (!read_escape(out)) return false;
        // The escape wrote its own character, so the next run starts after it.
        segment = p_;
        break;
      case kControl:
        ++p_;
        return fail(kControlCharacter, p_);
      default:
        if (!skip_utf8()) return false;
        break;
    }
  }
}

// At a byte of 0x80 or more: steps over one well-formed UTF-8 sequence.
bool Reader::skip_utf8() noexcept {
  const text::Utf8Sequence sequence = text::next_utf8_sequence({p_, end_});
  if (sequence.valid) {
    p_ += sequence.length;
    return true;
  }
  // The error points just past the first byte that cannot continue the sequence: the lead itself
  // when it can start none, else the byte after the maximal subpart, unless the text ends first.
  const auto lead = static_cast<unsigned char>(*p_);
  if (lead < 0xC2 || lead > 0xF4) return fail(kInvalidCodePoint, p_ + 1);
  if (p_ + sequence.length == end_) return fail(kEofString, end_);
  return fail(kInvalidCodePoint, p_ + sequence.length + 1);
}

bool Reader::read_hex4(std::uint32_t& out) noexcept {
  // Fewer than four bytes left count as an early end, even if one of them is the closing quote or
  // no hex digit.
  if (end_ - p_ < 4) return fail(kEofString, end_);
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) {
    const int v = kHexValue[static_cast<unsigned char>(*p_++)];
    if (v < 0) return fail(kInvalidEscape, p_);
    n = n << 4 | static_cast<std::uint32_t>(v);
  }
  out = n;
  return true;
}

// After a backslash inside a string.
bool Reader::read_escape(std::string& out) {
  if (p_ == end_) return fail(kEofString, end_);
  switch (*p_++) {
    case '"': out.push_back('"'); return true;
    case '\\': out.push_back('\\'); return true;
    case '/': out.push_back('/'); return true;
    case 'b': out.push_back('\b'); return true;
    case 'f': out.push_back('\f'); return true;
    case 'n': out.push_back('\n'); return true;
    case 'r': out.push_back('\r'); return true;
    case 't': out.push_back('\t'); return true;
    case 'u': break;
    default: return fail(kInvalidEscape, p_);
  }
  std::uint32_t cp;
  if (!read_hex4(cp)) return false;
  // A low surrogate cannot come first.
  if (cp >= 0xDC00 && cp <= 0xDFFF) return fail(kLoneSurrogate, p_);
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    // A high surrogate must be followed by the escape of a low one.
    if (p_ == end_) return fail(kEofString, end_);
    if (*p_++ != '\\') return fail(kUnexpectedEndOfHex, p_);
    if (p_ == end_) return fail(kEofString, end_);
    if (*p_++ != 'u') return fail(kUnexpectedEndOfHex, p_);
    std::uint32_t low;
    if (!read_hex4(low)) return false;
    if (low < 0xDC00 || low > 0xDFFF) return fail(kLoneSurrogate, p_);
    // D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600. The two checks on the range of `low`
    // and `cp` keep the result between 0x10000 and 0x10FFFF.
    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
  }
  text::append_utf8(cp, out);
  return true;
}

}  // namespace

// The strings are copied while reading, so the result does not refer to `text`.
boost::system::result<Value, JsonError> parse(std::string_view text) { return Reader(text).run(); }

}  // namespace corvane::record
