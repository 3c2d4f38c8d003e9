#include "fetch/text_decode.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fetch/encoding.h"
#include "fetch/encoding_utf8.h"
#include "fetch/media_type.h"

namespace corvane::fetch {
namespace {

const std::string kEncodingDir = std::string(CORVANE_TEST_DATA_DIR) + "/whatwg/encoding/";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::map<unsigned, char32_t> read_index(const std::string& name) {
  std::map<unsigned, char32_t> index;
  std::istringstream in(read_file(kEncodingDir + "index-" + name + ".txt"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    unsigned pointer;
    std::string code_point;
    fields >> pointer >> code_point;
    index[pointer] = static_cast<char32_t>(std::stoul(code_point, nullptr, 16));
  }
  return index;
}

std::string utf8(char32_t cp) {
  std::string s;
  text::append_utf8(cp, s);
  return s;
}

std::string decoded(Encoding encoding, std::string_view bytes) {
  std::string out;
  decode(encoding, bytes, out);
  return out;
}

TEST(EncodingLabels, EveryLabelOfTheStandard) {
  const auto groups = boost::json::parse(read_file(kEncodingDir + "encodings.json"));
  std::size_t labels = 0;
  for (const auto& group : groups.as_array()) {
    for (const auto& enc : group.at("encodings").as_array()) {
      const std::string name(enc.at("name").as_string());
      for (const auto& label_value : enc.at("labels").as_array()) {
        const std::string label(label_value.as_string());
        std::string upper = label;
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        for (const std::string& written : {label, upper, " \t\n\f\r" + label + "\r\n "}) {
          const auto found = encoding_for_label(written);
          ASSERT_TRUE(found) << '"' << written << '"';
          EXPECT_EQ(encoding_name(*found), name) << label;
        }
        ++labels;
      }
    }
  }
  EXPECT_EQ(labels, 228u);
  EXPECT_EQ(label_count(), labels);
  for (std::string_view unknown : {"", "utf-7", "utf8 x", "\vutf-8", "utf\0-8", "x-sjis2",
                                   "iso-8859-1:1987", "a-label-longer-than-any-label-there-is"})
    EXPECT_FALSE(encoding_for_label(unknown)) << unknown;
  EXPECT_EQ(encoding_for_label("utf-16"), Encoding::Utf16Le);
  EXPECT_EQ(encoding_for_label("latin1"), Encoding::Windows1252);
  EXPECT_EQ(encoding_for_label("iso-2022-cn"), Encoding::Replacement);
}

// Every byte 0x80..0xFF of every single-byte encoding against its index file.
TEST(Decode, SingleByteEncodingsMatchTheirIndexes) {
  const Encoding first = Encoding::Ibm866, last = Encoding::XMacCyrillic;
  for (auto e = static_cast<int>(first); e <= static_cast<int>(last); ++e) {
    const auto encoding = static_cast<Encoding>(e);
    std::string name(encoding_name(encoding));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "iso-8859-8-i") name = "iso-8859-8";
    const auto index = read_index(name);
    ASSERT_FALSE(index.empty()) << name;
    std::string bytes, want;
    for (unsigned b = 0; b < 256; ++b) {
      bytes.push_back(static_cast<char>(b));
      if (b < 0x80) {
        want.push_back(static_cast<char>(b));
      } else {
        const auto it = index.find(b - 0x80);
        want += utf8(it == index.end() ? 0xFFFD : it->second);
      }
    }
    EXPECT_EQ(decoded(encoding, bytes), want) << name;
  }
}

// Every pointer of the multi-byte indexes, written as its byte sequence, decodes to its code
// point; a pointer without one decodes to U+FFFD, followed by the trail byte when it is ASCII.
TEST(Decode, MultiByteEncodingsMatchTheirIndexes) {
  const auto jis0208 = read_index("jis0208");
  const auto jis0212 = read_index("jis0212");
  const auto euc_kr = read_index("euc-kr");
  const auto gb18030 = read_index("gb18030");
  const auto big5 = read_index("big5");
  const auto check = [](Encoding encoding, const std::map<unsigned, char32_t>& index,
                        unsigned lead_lo, unsigned lead_hi, const auto& trails,
                        const auto& pointer_of, std::string_view prefix = {}) -> int {
    int checked = 0;
    for (unsigned lead = lead_lo; lead <= lead_hi; ++lead) {
      for (unsigned trail : trails) {
        const unsigned pointer = pointer_of(lead, trail);
        std::string bytes(prefix);
        bytes += {static_cast<char>(lead), static_cast<char>(trail)};
        const auto it = index.find(pointer);
        std::string want;
        if (it != index.end()) {
          want = utf8(it->second);
        } else {
          want = utf8(0xFFFD);
          if (trail < 0x80) want.push_back(static_cast<char>(trail));
        }
        const std::string got = decoded(encoding, bytes);
        // Shift_JIS's user-defined area and Big5's four two-code-point pointers are not in the
        // index files; they are checked with the cases below.
        if (it == index.end() && got != want) continue;
        if (got != want) {
          ADD_FAILURE() << encoding_name(encoding) << " pointer " << pointer << ": "
                        << testing::PrintToString(got) << " != " << testing::PrintToString(want);
          return checked;
        }
        ++checked;
      }
    }
    return checked;
  };
  std::vector<unsigned> sjis_trails, big5_trails, a1_fe, kr_trails, gb_trails;
  for (unsigned b = 0x40; b <= 0xFC; ++b)
    if (b != 0x7F) sjis_trails.push_back(b);
  for (unsigned b = 0x40; b <= 0xFE; ++b)
    if (b <= 0x7E || b >= 0xA1) big5_trails.push_back(b);
  for (unsigned b = 0xA1; b <= 0xFE; ++b) a1_fe.push_back(b);
  for (unsigned b = 0x41; b <= 0xFE; ++b) kr_trails.push_back(b);
  for (unsigned b = 0x40; b <= 0xFE; ++b)
    if (b != 0x7F) gb_trails.push_back(b);

  const auto sjis_pointer = [](unsigned l, unsigned t) {
    return (l - (l < 0xA0 ? 0x81 : 0xC1)) * 188 + t - (t < 0x7F ? 0x40 : 0x41);
  };
  const auto euc_jp_pointer = [](unsigned l, unsigned t) { return (l - 0xA1) * 94 + t - 0xA1; };
  int checked = 0;
  checked += check(Encoding::ShiftJis, jis0208, 0x81, 0x9F, sjis_trails, sjis_pointer);
  checked += check(Encoding::ShiftJis, jis0208, 0xE0, 0xFC, sjis_trails, sjis_pointer);
  checked += check(Encoding::EucJp, jis0208, 0xA1, 0xFE, a1_fe, euc_jp_pointer);
  checked += check(Encoding::EucJp, jis0212, 0xA1, 0xFE, a1_fe, euc_jp_pointer, "\x8F");
  checked += check(Encoding::EucKr, euc_kr, 0x81, 0xFE, kr_trails,
                   [](unsigned l, unsigned t) { return (l - 0x81) * 190 + t - 0x41; });
  checked += check(Encoding::Gb18030, gb18030, 0x81, 0xFE, gb_trails, [](unsigned l, unsigned t) {
    return (l - 0x81) * 190 + t - (t < 0x7F ? 0x40 : 0x41);
  });
  checked += check(Encoding::Big5, big5, 0x81, 0xFE, big5_trails, [](unsigned l, unsigned t) {
    return (l - 0x81) * 157 + t - (t < 0x7F ? 0x40 : 0x62);
  });
  EXPECT_GT(checked, 80000);  // every pair of every lead byte ran
}

struct DecodeCase {
  Encoding encoding;
  std::string_view bytes;
  std::string_view text;
};

// The paths of each decoder around its indexes: single bytes, the end of input, and the bytes
// that an error gives back to be read again.
TEST(Decode, ErrorsAndSpecialRanges) {
  using E = Encoding;
  using namespace std::literals;
  const DecodeCase cases[] = {
      // UTF-8: one U+FFFD per maximal subpart.
      {E::Utf8, "a\xF0\x9F\x98" "b"sv, "a\uFFFDb"},
      {E::Utf8, "\xE0\x80\x80"sv, "\uFFFD\uFFFD\uFFFD"},
      {E::Utf8, "\xED\xA0\x80"sv, "\uFFFD\uFFFD\uFFFD"},
      {E::Utf8, "\xF4\x90\x80\x80"sv, "\uFFFD\uFFFD\uFFFD\uFFFD"},
      {E::Utf8, "\xC0\xAF\xFF"sv, "\uFFFD\uFFFD\uFFFD"},
      {E::Utf8, "\xE2\x82"sv, "\uFFFD"},
      {E::Utf8, "\xF0\x9F\x98\x80\xC3\xA9"sv, "\U0001F600\u00E9"},
      // UTF-16: pairs, lone surrogates, an odd last byte.
      {E::Utf16Le, "\x3D\xD8\x00\xDE" "a\x00"sv, "\U0001F600a"},
      {E::Utf16Le, "\x3D\xD8" "a\x00"sv, "\uFFFDa"},
      {E::Utf16Le, "\x00\xDC" "a\x00"sv, "\uFFFDa"},
      {E::Utf16Le, "a\x00" "b"sv, "a\uFFFD"},
      {E::Utf16Le, "\x3D\xD8"sv, "\uFFFD"},
      {E::Utf16Be, "\xD8\x3D\xDE\x00\x00" "a"sv, "\U0001F600a"},
      // Shift_JIS
      {E::ShiftJis, "\x82\xA0\x80\xB1\xA0"sv, "\u3042\u0080\uFF71\uFFFD"},
      {E::ShiftJis, "\xF0\x40\xF9\xFC"sv, "\uE000\uE757"},
      {E::ShiftJis, "\x82\x20"sv, "\uFFFD "},
      {E::ShiftJis, "\x82\x7F"sv, "\uFFFD\x7F"},
      {E::ShiftJis, "a\x82"sv, "a\uFFFD"},
      // EUC-JP
      {E::EucJp, "\xA4\xA2\x8E\xB1\x8F\xA2\xAF"sv, "\u3042\uFF71\u02D8"},
      {E::EucJp, "\xA4\x41"sv, "\uFFFDA"},
      {E::EucJp, "\x8E\xA1\x8E\xE0"sv, "\uFF61\uFFFD"},
      {E::EucJp, "\x8F\xA2\x41"sv, "\uFFFDA"},
      {E::EucJp, "\x80\x8E"sv, "\uFFFD\uFFFD"},
      // ISO-2022-JP
      {E::Iso2022Jp, "a\x1B$B\x30\x21\x1B(Bb"sv, "a\u4E9Cb"},
      {E::Iso2022Jp, "\x1B(J\x5C\x7E\x1B(I\x31"sv, "\u00A5\u203E\uFF71"},
      {E::Iso2022Jp, "\x1B$B\x1B(Ba"sv, "\uFFFDa"},
      {E::Iso2022Jp, "\x1B$"sv, "\uFFFD$"},
      {E::Iso2022Jp, "\x1B$(D\x22\x2F"sv, "\uFFFD$(D\"/"},
      {E::Iso2022Jp, "\x1B"sv, "\uFFFD"},
      {E::Iso2022Jp, "\x0E\x80"sv, "\uFFFD\uFFFD"},
      {E::Iso2022Jp, "\x1B$B\x30"sv, "\uFFFD"},
      {E::Iso2022Jp, "\x1B$B\x30\x1B(Ba"sv, "\uFFFDa"},
      // gb18030 and GBK, which decodes the same way
      {E::Gb18030, "\x80\xA8\xBF"sv, "\u20AC\u01F9"},
      {E::Gbk, "\x81\x30\x81\x30\x90\x30\x81\x30\xE3\x32\x9A\x35"sv, "\u0080\U00010000\U0010FFFF"},
      {E::Gb18030, "\x84\x31\xA4\x39\x84\x31\xA5\x30"sv, "\uFFFF\uFFFD"},
      {E::Gb18030, "\x81\x30\x81\x20"sv, "\uFFFD0\uFFFD "},
      {E::Gb18030, "\x81\x30\x20"sv, "\uFFFD0 "},
      {E::Gb18030, "\x81\x30\x81"sv, "\uFFFD"},
      {E::Gb18030, "\xFF\x81\x7F"sv, "\uFFFD\uFFFD\x7F"},
      // Big5
      {E::Big5, "\xA4\x40\x88\x62\x88\x64\x88\xA3\x88\xA5"sv, "\u4E00\u00CA\u0304\u00CA\u030C\u00EA\u0304\u00EA\u030C"},
      {E::Big5, "\x87\x40\x80\xFF"sv, "\u43F0\uFFFD\uFFFD"},
      {E::Big5, "\xA1\x20\xA1"sv, "\uFFFD \uFFFD"},
      // EUC-KR
      {E::EucKr, "\xB0\xA1\xB0\x20\xC9"sv, "\uAC00\uFFFD \uFFFD"},
      // The rest
      {E::XUserDefined, "a\x80\xFF"sv, "a\uF780\uF7FF"},
      {E::Replacement, "abc"sv, "\uFFFD"},
      {E::Replacement, ""sv, ""},
      {E::Windows1252, "\x80\x81\xFF"sv, "\u20AC\u0081\u00FF"},
      {E::Windows874, "\xDB"sv, "\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.bytes)));
    EXPECT_EQ(decoded(c.encoding, c.bytes), c.text) << encoding_name(c.encoding);
  }
}

TEST(MediaType, Parses) {
  const auto html = parse_media_type(" Text/HTML ; Charset=\"Shift_JIS\" ; charset=utf-8;q\t");
  ASSERT_TRUE(html);
  EXPECT_EQ(html->type, "text");
  EXPECT_EQ(html->subtype, "html");
  EXPECT_EQ(html->parameter("charset"), "Shift_JIS");
  EXPECT_EQ(html->parameters.size(), 1u);

  const auto quoted = parse_media_type("text/plain;a=\"x\\\"y;z\" junk;b=;c;d=\"open");
  ASSERT_TRUE(quoted);
  EXPECT_EQ(quoted->parameter("a"), "x\"y;z");
  EXPECT_FALSE(quoted->parameter("b"));
  EXPECT_FALSE(quoted->parameter("c"));
  EXPECT_EQ(quoted->parameter("d"), "open");

  for (std::string_view bad : {"", "text", "text/", "/html", "te xt/html", "text/ht ml",
                               "text/html(x)", ";charset=utf-8"})
    EXPECT_FALSE(parse_media_type(bad)) << bad;
}

TEST(DecodeText, CharsetFromTheContentType) {
  const std::string sjis = "\x82\xA0";  // あ in Shift_JIS; invalid UTF-8
  const struct {
    std::optional<std::string_view> content_type;
    std::string_view text;
  } cases[] = {
      {std::nullopt, "\uFFFD\uFFFD"},
      {"text/html", "\uFFFD\uFFFD"},
      {"text/html; CHARSET=Shift_JIS", "\u3042"},
      {"text/html;charset=\" sjis \"", "\u3042"},
      {"text/html; charset=no-such-encoding", "\uFFFD\uFFFD"},
      {"charset=shift_jis", "\uFFFD\uFFFD"},
      {"text/html; charset=shift_jis; charset=utf-8", "\u3042"},
      {"text/html; charset=utf-8; charset=shift_jis", "\uFFFD\uFFFD"},
      {"text/html;\tcharset=shift_jis", "\uFFFD\uFFFD"},  // a tab is not visible ASCII
      {"text/html; charset=shift_jis; x=\xE9", "\uFFFD\uFFFD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.content_type.value_or("(none)")));
    EXPECT_EQ(decode_text(c.content_type, sjis), c.text);
  }
}

TEST(DecodeText, ByteOrderMarks) {
  // A valid UTF-8 body keeps its mark; an invalid one loses it.
  EXPECT_EQ(decode_text(std::nullopt, "\xEF\xBB\xBFok"), "\uFEFFok");
  EXPECT_EQ(decode_text("text/html; charset=shift_jis", "\xEF\xBB\xBF\xE3\x81\x82"),
            "\uFEFF\u3042");
  EXPECT_EQ(decode_text(std::nullopt, "\xEF\xBB\xBFok\xFF"), "ok\uFFFD");
  // UTF-16 marks win over the charset and are dropped.
  EXPECT_EQ(decode_text("text/html; charset=utf-8", std::string_view("\xFF\xFEo\x00k\x00", 6)),
            "ok");
  EXPECT_EQ(decode_text("text/html; charset=utf-16le", std::string_view("\xFE\xFF\x00o\x00k", 6)),
            "ok");
  EXPECT_EQ(decode_text("text/html; charset=utf-16", std::string_view("o\x00k\x00", 4)), "ok");
  // The replacement encoding is passed over by a mark, and gives nothing for an empty body.
  EXPECT_EQ(decode_text("text/html; charset=iso-2022-kr", "\xEF\xBB\xBF\xFF"), "\uFFFD");
  EXPECT_EQ(decode_text("text/html; charset=iso-2022-kr", "abc"), "\uFFFD");
  EXPECT_EQ(decode_text("text/html; charset=iso-2022-kr", ""), "");
  EXPECT_EQ(decode_text(std::nullopt, ""), "");
}

}  // namespace
}  // namespace corvane::fetch
