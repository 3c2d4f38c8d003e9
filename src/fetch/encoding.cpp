/*
 * Finds a text encoding by its label and converts bytes in it to UTF-8. decode picks a table or a
 * decoder by encoding and appends to the caller's string; the decoders in this namespace replace
 * malformed input with U+FFFD and carry on. Their state lives in local variables and ends with the
 * call, so the input must be passed whole: a character split between two calls would come out as
 * errors.
 */
#include "fetch/encoding.h"

#include <optional>

#include "fetch/encoding_index.h"
#include "fetch/encoding_utf8.h"

namespace corvane::fetch {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Both ends are included. A negative int, such as the -1 that decode_iso_2022_jp uses for the end
// of input, converts to a huge unsigned and falls outside every range tested.
bool in(unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; }

// Each decoder below runs the standard's decoder algorithm over a byte position `i`; "restoring"
// bytes to the input always gives back the most recently read ones, so it is `i -= n`.
// `b` is the byte just read; the end of input is handled after the loop.

void decode_single_byte(const char16_t* index, std::string_view bytes, std::string& out) {
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    // ASCII is copied as it is; the index covers the upper half alone, so its entry 0 belongs to
    // byte 0x80.
    if (b < 0x80)
      out.push_back(ch);
    else
      text::append_utf8(index[b - 0x80], out);
  }
}

// Maps 0x80 to 0xFF onto U+F780 to U+F7FF, so each byte can be recovered from its character and no
// input is an error.
void decode_x_user_defined(std::string_view bytes, std::string& out) {
  for (char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (b < 0x80)
      out.push_back(ch);
    else
      text::append_utf8(0xF780 + b - 0x80, out);
  }
}

void decode_utf16(std::string_view bytes, bool big_endian, std::string& out) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  // Zero means no lead is waiting, which works because a real one is at least 0xD800.
  char32_t lead_surrogate = 0;
  while (i + 1 < n) {
    const char32_t unit = big_endian ? (s[i] << 8 | s[i + 1]) : (s[i + 1] << 8 | s[i]);
    i += 2;
    if (lead_surrogate) {
      const char32_t lead = lead_surrogate;
      lead_surrogate = 0;
      if (in(unit, 0xDC00, 0xDFFF)) {
        // For the units D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
        text::append_utf8(0x10000 + ((lead - 0xD800) << 10) + (unit - 0xDC00), out);
        continue;
      }
      // The unit after an unpaired lead surrogate is read again on its own.
      i -= 2;
      // The lead was cleared above, so the second reading cannot come back here and the loop moves
      // on. A unit that is itself a lead surrogate can then start a pair of its own.
      text::append_utf8(kReplacement, out);
      continue;
    }
    if (in(unit, 0xD800, 0xDBFF)) {
      lead_surrogate = unit;
    } else if (in(unit, 0xDC00, 0xDFFF)) {
      // A trail surrogate with no lead before it.
      text::append_utf8(kReplacement, out);
    } else {
      text::append_utf8(unit, out);
    }
  }
  // An odd final byte, or a lead surrogate at the end, is one error.
  if (i < n || lead_surrogate) text::append_utf8(kReplacement, out);
}

// The common shape of Big5, EUC-KR and Shift_JIS: a lead byte, then a trail byte that maps
// through an index; a trail byte in ASCII that maps to nothing is read again.
template <class Lead, class Pair>
void decode_double_byte(std::string_view bytes, std::string& out, Lead single, Pair pair) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  // Zero means no lead is pending; lead bytes are all above 0x80.
  unsigned lead = 0;
  for (std::size_t i = 0; i < n;) {
    const unsigned b = s[i++];
    if (lead) {
      const unsigned l = lead;
      lead = 0;
      // pair must write to out just when it returns true; otherwise the replacement would follow
      // partial output.
      if (pair(l, b, out)) continue;
      // Putting an ASCII byte back keeps a stray lead from swallowing a character such as a quote
      // or "<". A trail from 0x80 up is consumed together with the lead as one error.
      if (b < 0x80) --i;
      text::append_utf8(kReplacement, out);
      continue;
    }
    if (b < 0x80) {
      const std::size_t end = ascii_run_end(bytes, i);
      // b has been read already, so the run starts at i - 1. Copying it in one piece spares plain
      // text the byte-by-byte path.
      out.append(bytes.substr(i - 1, end - i + 1));
      i = end;
      continue;
    }
    const int r = single(b, out);  // 1: written, 0: a lead byte, -1: an error
    if (r == 0)
      lead = b;
    else if (r < 0)
      text::append_utf8(kReplacement, out);
  }
  // Input that stops after a lead byte is one error.
  if (lead) text::append_utf8(kReplacement, out);
}

void decode_shift_jis(std::string_view bytes, std::string& out) {
  decode_double_byte(
      bytes, out,
      [](unsigned b, std::string& o) {
        if (b == 0x80) {
          text::append_utf8(0x80, o);
          return 1;
        }
        // Half-width katakana take a single byte: 0xA1 gives U+FF61 and 0xDF gives U+FF9F.
        if (in(b, 0xA1, 0xDF)) {
          text::append_utf8(0xFF61 - 0xA1 + b, o);
          return 1;
        }
        return in(b, 0x81, 0x9F) || in(b, 0xE0, 0xFC) ? 0 : -1;
      },
      [](unsigned l, unsigned b, std::string& o) {
        if (!in(b, 0x40, 0x7E) && !in(b, 0x80, 0xFC)) return false;
        // Closes the gaps in both bytes: lead 0x9F gives row 30 and 0xE0 row 31, trail 0x7E gives
        // 62 and 0x80 gives 63. Each lead has 188 trails, so 82 A0 gives 1 * 188 + 95 = 283.
        const unsigned pointer = (l - (l < 0xA0 ? 0x81 : 0xC1)) * 188 + b - (b < 0x7F ? 0x40 : 0x41);
        // Leads 0xF0 to 0xF9 bypass the index for the private use area: F0 40 is pointer 47 * 188
        // = 8836, hence U+E000.
        char32_t cp = in(pointer, 8836, 10715) ? 0xE000 - 8836 + pointer : index_jis0208(pointer);
        if (!cp) return false;
        text::append_utf8(cp, o);
        return true;
      });
}

void decode_euc_kr(std::string_view bytes, std::string& out) {
  decode_double_byte(
      bytes, out, [](unsigned b, std::string&) { return in(b, 0x81, 0xFE) ? 0 : -1; },
      [](unsigned l, unsigned b, std::string& o) {
        if (!in(b, 0x41, 0xFE)) return false;
        // Each lead has 190 trails, 0x41 to 0xFE: B0 A1 gives 47 * 190 + 96 = 9026.
        const char32_t cp = index_euc_kr((l - 0x81) * 190 + (b - 0x41));
        if (!cp) return false;
        text::append_utf8(cp, o);
        return true;
      });
}

void decode_big5(std::string_view bytes, std::string& out) {
  decode_double_byte(
      bytes, out, [](unsigned b, std::string&) { return in(b, 0x81, 0xFE) ? 0 : -1; },
      [](unsigned l, unsigned b, std::string& o) {
        if (!in(b, 0x40, 0x7E) && !in(b, 0xA1, 0xFE)) return false;
        // A lead has 63 low trails and 94 high ones, 157 in all. The offset 0x62 makes 0xA1 follow
        // 0x7E directly, as 63 after 62.
        const unsigned pointer = (l - 0x81) * 157 + (b - (b < 0x7F ? 0x40 : 0x62));
        // Four pointers stand for a letter and a combining mark.
        switch (pointer) {
          // Bytes 88 62 give 7 * 157 + 34 = 1133. These cases must come before the index lookup,
          // which can return just one code point.
          case 1133: o += "\u00CA\u0304"; return true;
          case 1135: o += "\u00CA\u030C"; return true;
          case 1164: o += "\u00EA\u0304"; return true;
          case 1166: o += "\u00EA\u030C"; return true;
          default: break;
        }
        const char32_t cp = index_big5(pointer);
        if (!cp) return false;
        text::append_utf8(cp, o);
        return true;
      });
}

void decode_euc_jp(std::string_view bytes, std::string& out) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  unsigned lead = 0;
  // Set once 0x8F has announced a three-byte character, to choose the index for its last two
  // bytes.
  bool jis0212 = false;
  for (std::size_t i = 0; i < n;) {
    const unsigned b = s[i++];
    // A half-width katakana after the prefix 0x8E: 8E B1 gives U+FF71.
    if (lead == 0x8E && in(b, 0xA1, 0xDF)) {
      lead = 0;
      text::append_utf8(0xFF61 - 0xA1 + b, out);
    } else if (lead == 0x8F && in(b, 0xA1, 0xFE)) {
      jis0212 = true;
      // The second byte of three takes the lead's place, so the third is handled as the trail of
      // an ordinary pair.
      lead = b;
    } else if (lead) {
      const unsigned l = lead;
      lead = 0;
      char32_t cp = 0;
      // A prefix 0x8E or 0x8F followed by an unsuitable byte also gets here; it fails this test,
      // cp stays 0 and it becomes an error.
      if (in(l, 0xA1, 0xFE) && in(b, 0xA1, 0xFE)) {
        // A 94 by 94 grid: A4 A2 gives 3 * 94 + 1 = 283.
        const unsigned pointer = (l - 0xA1) * 94 + b - 0xA1;
        cp = jis0212 ? index_jis0212(pointer) : index_jis0208(pointer);
      }
      // Cleared on success and failure alike, or the next two-byte character would be looked up in
      // the wrong index.
      jis0212 = false;
      if (cp) {
        text::append_utf8(cp, out);
      } else {
        if (b < 0x80) --i;
        text::append_utf8(kReplacement, out);
      }
    } else if (b < 0x80) {
      const std::size_t end = ascii_run_end(bytes, i);
      out.append(bytes.substr(i - 1, end - i + 1));
      i = end;
    } else if (b == 0x8E || b == 0x8F || in(b, 0xA1, 0xFE)) {
      lead = b;
    } else {
      text::append_utf8(kReplacement, out);
    }
  }
  if (lead) text::append_utf8(kReplacement, out);
}

void decode_gb18030(std::string_view bytes, std::string& out) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  // The bytes of an unfinished character, filled in order; zero means not yet read. The branches
  // test the latest first, since third implies second and second implies first.
  unsigned first = 0, second = 0, third = 0;
  for (std::size_t i = 0; i < n;) {
    const unsigned b = s[i++];
    if (third) {
      if (!in(b, 0x30, 0x39)) {
        // The error covers the first byte alone. The second is an ASCII digit and reappears as
        // text, while the third may start another character.
        i -= 3;  // second, third and this byte are read again
        first = second = third = 0;
        text::append_utf8(kReplacement, out);
        continue;
      }
      // The four bytes count in mixed radix, with 10, 126 and 10 values for the last three: 81 30
      // 84 36 gives 3 * 10 + 6 = 36.
      const std::uint32_t pointer = ((first - 0x81) * (10 * 126 * 10)) +
                                    ((second - 0x30) * (10 * 126)) + ((third - 0x81) * 10) + b - 0x30;
      first = second = third = 0;
      const char32_t cp = index_gb18030_ranges(pointer);
      text::append_utf8(cp ? cp : kReplacement, out);
    } else if (second) {
      if (in(b, 0x81, 0xFE)) {
        third = b;
      } else {
        i -= 2;  // second and this byte
        first = second = 0;
        text::append_utf8(kReplacement, out);
      }
    } else if (first) {
      // A digit here starts a four-byte form without ambiguity, because the trails of two-byte
      // characters begin at 0x40.
      if (in(b, 0x30, 0x39)) {
        second = b;
        continue;
      }
      const unsigned lead = first;
      first = 0;
      char32_t cp = 0;
      // The two trail ranges hold 63 and 127 values, so a lead spans 190; the shift from 0x40 to
      // 0x41 skips 0x7F.
      if (in(b, 0x40, 0x7E) || in(b, 0x80, 0xFE))
        cp = index_gb18030((lead - 0x81) * 190 + (b - (b < 0x7F ? 0x40 : 0x41)));
      if (cp) {
        text::append_utf8(cp, out);
      } else {
        if (b < 0x80) --i;
        text::append_utf8(kReplacement, out);
      }
    } else if (b < 0x80) {
      const std::size_t end = ascii_run_end(bytes, i);
      out.append(bytes.substr(i - 1, end - i + 1));
      i = end;
    } else if (b == 0x80) {
      // A lone 0x80 is the euro sign.
      text::append_utf8(0x20AC, out);
    } else if (in(b, 0x81, 0xFE)) {
      first = b;
    } else {
      text::append_utf8(kReplacement, out);
    }
  }
  // One replacement stands for the whole unfinished character, whether one, two or three bytes of
  // it were read.
  if (first || second || third) text::append_utf8(kReplacement, out);
}

void decode_iso_2022_jp(std::string_view bytes, std::string& out) {
  enum class State { Ascii, Roman, Katakana, LeadByte, TrailByte, EscapeStart, Escape };
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  // output_state is the character set last selected, to which a broken escape returns; state also
  // passes through the steps of a pair or an escape.
  State state = State::Ascii, output_state = State::Ascii;
  unsigned lead = 0;
  // True from a completed escape until a base state reads a byte that is not an escape, or a later
  // escape proves broken.
  bool output = false;
  const auto error = [&] { text::append_utf8(kReplacement, out); };
  // The end of input is read as -1, once per state that looks at it.
  for (std::size_t i = 0;;) {
    const int b = i < n ? s[i++] : -1;
    switch (state) {
      case State::Ascii:
      case State::Roman:
      case State::Katakana:
      case State::LeadByte:
        if (b == 0x1B) {
          state = State::EscapeStart;
          continue;
        }
        // The sole exit. The other states treat the end as an error and fall back to one of these
        // four, which then meets it again.
        if (b == -1) return;
        output = false;
        // 0x0E and 0x0F, the shift controls, are errors, though other control characters pass.
        if (state == State::Ascii && b < 0x80 && b != 0x0E && b != 0x0F) {
          out.push_back(static_cast<char>(b));
        } else if (state == State::Roman && b < 0x80 && b != 0x0E && b != 0x0F) {
          // This set differs from ASCII at two places: 0x5C is the yen sign and 0x7E the overline.
          if (b == 0x5C)
            text::append_utf8(0xA5, out);
          else if (b == 0x7E)
            text::append_utf8(0x203E, out);
          else
            out.push_back(static_cast<char>(b));
        } else if (state == State::Katakana && in(b, 0x21, 0x5F)) {
          text::append_utf8(0xFF61 - 0x21 + b, out);
        } else if (state == State::LeadByte && in(b, 0x21, 0x7E)) {
          lead = b;
          state = State::TrailByte;
        } else {
          error();
        }
        break;

      case State::TrailByte:
        // The waiting lead byte is lost as an error, but the escape still takes effect.
        if (b == 0x1B) {
          state = State::EscapeStart;
          error();
          break;
        }
        // Set before the trail is judged, so a bad pair costs one error and the next byte starts a
        // new pair.
        state = State::LeadByte;
        if (in(b, 0x21, 0x7E)) {
          // The same grid in seven bits: 24 22 gives 3 * 94 + 1 = 283.
          const char32_t cp = index_jis0208((lead - 0x21) * 94 + b - 0x21);
          if (cp)
            text::append_utf8(cp, out);
          else
            error();
        } else {
          // The end of input is read again in the lead byte state.
          error();
        }
        break;

      case State::EscapeStart:
        if (b == 0x24 || b == 0x28) {
          lead = b;
          state = State::Escape;
          break;
        }
        // The byte after a stray escape character is read again as text in the current set. At the
        // end of input no byte was taken, so none is given back.
        if (b != -1) --i;
        output = false;
        state = output_state;
        error();
        break;

      case State::Escape: {
        const unsigned l = lead;
        lead = 0;
        std::optional<State> next;
        // The accepted sequences after the escape character are "(B", "(J", "(I", "$@" and "$B";
        // the last two select two-byte characters.
        if (l == 0x28 && b == 0x42) next = State::Ascii;
        else if (l == 0x28 && b == 0x4A) next = State::Roman;
        else if (l == 0x28 && b == 0x49) next = State::Katakana;
        else if (l == 0x24 && (b == 0x40 || b == 0x42)) next = State::LeadByte;
        if (next) {
          state = output_state = *next;
          // An escape that switches again before any text is an error.
          const bool was_output = output;
          // So ESC ( J followed at once by ESC ( B still switches to ASCII, but the second adds a
          // replacement.
          output = true;
          if (was_output) error();
          break;
        }
        // Gives back the "$" or "(" and the byte after it, or the first alone when the input ended
        // there. Both are then decoded as ordinary bytes of output_state.
        i -= b == -1 ? 1 : 2;
        output = false;
        state = output_state;
        error();
        break;
      }
    }
  }
}

}  // namespace

std::optional<Encoding> encoding_for_label(std::string_view label) {
  const auto space = [](char c) {
    return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
  };
  while (!label.empty() && space(label.front())) label.remove_prefix(1);
  while (!label.empty() && space(label.back())) label.remove_suffix(1);
  // The longest label, "iso_8859-1:1987" and its kin, is well under 32 bytes.
  char lower[32];
  // Tested before the copy, which would otherwise run past the buffer; exactly 32 bytes still fit.
  if (label.size() > sizeof lower) return std::nullopt;
  for (std::size_t i = 0; i < label.size(); ++i) {
    const char c = label[i];
    // Lowers A to Z alone, whatever the locale: " Shift_JIS " is looked up as "shift_jis".
    lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
  }
  return encoding_for_label_lower(std::string_view(lower, label.size()));
}

std::string_view encoding_name(Encoding encoding) {
  // Indexed by the enumerator's value, so the order must follow the enum: an encoding added there
  // needs its name at the same place here.
  static constexpr std::string_view kNames[] = {
      "UTF-8", "IBM866", "ISO-8859-2", "ISO-8859-3", "ISO-8859-4", "ISO-8859-5", "ISO-8859-6",
      "ISO-8859-7", "ISO-8859-8", "ISO-8859-8-I", "ISO-8859-10", "ISO-8859-13", "ISO-8859-14",
      "ISO-8859-15", "ISO-8859-16", "KOI8-R", "KOI8-U", "macintosh", "windows-874",
      "windows-1250", "windows-1251", "windows-1252", "windows-1253", "windows-1254",
      "windows-1255", "windows-1256", "windows-1257", "windows-1258", "x-mac-cyrillic", "GBK",
      "gb18030", "Big5", "EUC-JP", "ISO-2022-JP", "Shift_JIS", "EUC-KR", "replacement",
      "UTF-16BE", "UTF-16LE", "x-user-defined"};
  return kNames[static_cast<std::size_t>(encoding)];
}

void decode(Encoding encoding, std::string_view bytes, std::string& out) {
  // A first estimate that suits ASCII; other text can take more bytes in UTF-8, and the string
  // then grows as needed.
  out.reserve(out.size() + bytes.size());
  // A null index means the encoding is not a single-byte one and the switch must choose.
  if (const char16_t* index = single_byte_index(encoding)) {
    decode_single_byte(index, bytes, out);
    return;
  }
  switch (encoding) {
    case Encoding::Utf8: decode_utf8_lossy(bytes, out); return;
    // Both names share one decoder, so text labelled GBK may hold four-byte characters too.
    case Encoding::Gbk:
    case Encoding::Gb18030: decode_gb18030(bytes, out); return;
    case Encoding::Big5: decode_big5(bytes, out); return;
    case Encoding::EucJp: decode_euc_jp(bytes, out); return;
    case Encoding::Iso2022Jp: decode_iso_2022_jp(bytes, out); return;
    case Encoding::ShiftJis: decode_shift_jis(bytes, out); return;
    case Encoding::EucKr: decode_euc_kr(bytes, out); return;
    case Encoding::Replacement:
      // The bytes are not decoded: however many there are, they give one replacement character,
      // and empty input gives none.
      if (!bytes.empty()) text::append_utf8(kReplacement, out);
      return;
    case Encoding::Utf16Be: decode_utf16(bytes, true, out); return;
    case Encoding::Utf16Le: decode_utf16(bytes, false, out); return;
    case Encoding::XUserDefined: decode_x_user_defined(bytes, out); return;
    default: return;  // the single-byte encodings, handled above
  }
}

}  // namespace corvane::fetch
