/*
 * Parses URL text into a Url and writes one back out. Input is first trimmed and cleaned, then a
 * state machine walks it, filling a Record whose path is a list of segments, so that dot segments
 * and relative references become pops and pushes. A base Url is split into the same form first,
 * and the finished Record is joined into the result. The states share one position and one text
 * buffer, so a state has to leave both as the next one expects them. Host text goes to parse_host,
 * whose failure fails the whole parse.
 */
#include "fetch/url.h"

#include <algorithm>
#include <array>
#include <vector>

#include "fetch/encoding_utf8.h"
#include "fetch/url_host.h"

namespace corvane::fetch {
namespace {

// Percent-encode sets, each a 256-bit membership table over bytes; every byte of 0x7F and above
// belongs to all of them, so non-ASCII text goes out as percent-encoded UTF-8.
struct EncodeSet {
  std::array<bool, 256> in{};
  constexpr EncodeSet with(std::string_view chars) const {
    EncodeSet s = *this;
    for (char c : chars) s.in[static_cast<unsigned char>(c)] = true;
    return s;
  }
};

constexpr EncodeSet make_c0_control_set() {
  EncodeSet s;
  for (int b = 0; b < 256; ++b) s.in[b] = b < 0x20 || b >= 0x7F;
  return s;
}

// '%' is in none of these sets, so an escape already in the input passes through unchanged: "%41"
// stays "%41" and is not encoded a second time.
constexpr EncodeSet kC0Control = make_c0_control_set();
constexpr EncodeSet kFragment = kC0Control.with(" \"<>`");
constexpr EncodeSet kQuery = kC0Control.with(" \"#<>");
constexpr EncodeSet kSpecialQuery = kQuery.with("'");
constexpr EncodeSet kPath = kQuery.with("?^`{}");
constexpr EncodeSet kUserinfo = kPath.with("/:;=@[\\]|");

// Path bytes that end nothing and are not encoded.
constexpr std::array<bool, 256> make_plain_path() {
  std::array<bool, 256> plain{};
  for (int b = 0; b < 256; ++b) plain[b] = !kPath.in[b];
  // kPath already holds '?' and '#'; '/' and '\' are what this really takes out, because the Path
  // state has to look at them. The backslash is left out whatever the scheme, since the table
  // cannot know whether the URL is special.
  for (unsigned char b : std::string_view("/\\?#")) plain[b] = false;
  return plain;
}
constexpr std::array<bool, 256> kPlainPath = make_plain_path();

void percent_encode(unsigned char b, const EncodeSet& set, std::string& out) {
  if (!set.in[b]) {
    out.push_back(static_cast<char>(b));
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[b >> 4]);
  out.push_back(kHex[b & 0xF]);
}

void percent_encode(std::string_view s, const EncodeSet& set, std::string& out) {
  for (char c : s) percent_encode(static_cast<unsigned char>(c), set, out);
}

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
char to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// '|' is accepted here for input such as "C|"; the Path state rewrites it to ':', and the
// normalized test below then holds.
bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2))) return false;
  return s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#';
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (to_lower(a[i]) != to_lower(b[i])) return false;
  return true;
}
// Segments reach this still percent-encoded, so the encoded spellings of a dot have to be matched
// as text.
bool is_single_dot(std::string_view s) { return s == "." || equals_ignore_case(s, "%2e"); }
bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ignore_case(s, ".%2e") || equals_ignore_case(s, "%2e.") ||
         equals_ignore_case(s, "%2e%2e");
}

bool special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

// A URL record while it is being parsed: the path as its segments.
struct Record {
  std::string scheme, username, password;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::vector<std::string> path;
  std::string opaque;  // the path when `opaque_path`
  bool opaque_path = false;
  std::optional<std::string> query, fragment;

  bool is_special = false;  // kept with `scheme`, which set_scheme changes

  bool special() const { return is_special; }
  void set_scheme(std::string s) {
    scheme = std::move(s);
    is_special = special_scheme(scheme);
  }

  // A relative reference without an authority of its own keeps the base's.
  void take_authority(const Record& base) {
    username = base.username;
    password = base.password;
    host = base.host;
    port = base.port;
  }

  // Drops the last segment, as ".." does; an empty path stays empty, so extra ".." cannot climb
  // above the root. A file path holding just a drive letter keeps it: "/C:/.." ends as "/C:/".
  void shorten_path() {
    if (scheme == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0]))
      return;
    if (!path.empty()) path.pop_back();
  }
};

Record from_url(const Url& u) {
  Record r;
  r.set_scheme(u.scheme);
  r.username = u.username;
  r.password = u.password;
  r.host = u.host;
  r.port = u.port;
  r.query = u.query;
  r.fragment = u.fragment;
  r.opaque_path = u.opaque_path;
  if (u.opaque_path) {
    r.opaque = u.path;
  } else if (!u.path.empty()) {
    // "/a/b" holds the segments "a" and "b"; "/" holds one empty segment.
    std::string_view p = u.path;
    // The path must begin with '/', or its first byte would be lost. A round drops one leading
    // '/', takes the text up to the next one and leaves that slash for the following round. "/a/"
    // gives "a" and then "", so the trailing slash survives the way back through to_url.
    while (!p.empty()) {
      p.remove_prefix(1);
      const std::size_t slash = p.find('/');
      r.path.emplace_back(p.substr(0, slash));
      if (slash == std::string_view::npos) break;
      p.remove_prefix(slash);
    }
  }
  return r;
}

Url to_url(Record&& r) {
  Url u;
  u.scheme = std::move(r.scheme);
  u.username = std::move(r.username);
  u.password = std::move(r.password);
  u.host = std::move(r.host);
  u.port = r.port;
  u.query = std::move(r.query);
  u.fragment = std::move(r.fragment);
  u.opaque_path = r.opaque_path;
  if (r.opaque_path) {
    u.path = std::move(r.opaque);
  } else {
    for (const auto& seg : r.path) {
      u.path.push_back('/');
      u.path += seg;
    }
  }
  return u;
}

enum class State {
  SchemeStart,
  Scheme,
  NoScheme,
  SpecialRelativeOrAuthority,
  PathOrAuthority,
  Relative,
  RelativeSlash,
  SpecialAuthoritySlashes,
  SpecialAuthorityIgnoreSlashes,
  Authority,
  Host,
  Port,
  File,
  FileSlash,
  FileHost,
  PathStart,
  Path,
  OpaquePath,
  Query,
  Fragment,
};

bool is_c0_or_space(char c) { return static_cast<unsigned char>(c) <= 0x20; }

// Strips leading and trailing C0 controls and spaces, drops every tab and newline, and reads
// bytes that are not UTF-8 as U+FFFD.
std::string preprocess(std::string_view in) {
  while (!in.empty() && is_c0_or_space(in.front())) in.remove_prefix(1);
  while (!in.empty() && is_c0_or_space(in.back())) in.remove_suffix(1);
  std::string text;
  if (!text::is_valid_utf8(in)) {
    decode_utf8_lossy(in, text);
    in = text;
  }
  std::string out;
  out.reserve(in.size());
  while (!in.empty()) {
    const std::size_t cut = std::min(in.find_first_of("\t\n\r"), in.size());
    out.append(in.substr(0, cut));
    // Skips the byte found too; the min covers the last piece, where cut is already the size and
    // adding one would run past it.
    in.remove_prefix(std::min(cut + 1, in.size()));
  }
  return out;
}

std::optional<Url> basic_parse(std::string_view raw, const Url* base_url) {
  const std::string input = preprocess(raw);
  const std::size_t n = input.size();
  std::optional<Record> base_store;
  if (base_url) base_store = from_url(*base_url);
  const Record* base = base_store ? &*base_store : nullptr;

  Record url;
  State state = State::SchemeStart;
  // Raw or partly encoded text of the component being read. States clear it when they finish with
  // it, except FileHost when it passes on a drive letter.
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  constexpr int kEof = -1;

  // `p` runs one past the end so that each state sees the end of input once; states step it
  // back with `--p` to have the same code point read again by the next state.
  for (std::ptrdiff_t p = 0;; ++p) {
    // Going through unsigned char keeps byte 0xFF at 255, apart from kEof.
    const int c = static_cast<std::size_t>(p) < n ? static_cast<unsigned char>(input[p]) : kEof;
    const std::string_view remaining =
        static_cast<std::size_t>(p) < n ? std::string_view(input).substr(p + 1) : std::string_view();
    const bool at_end_of_authority =
        c == kEof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\');

    switch (state) {
      case State::SchemeStart:
        if (is_alpha(c)) {
          buffer.push_back(to_lower(static_cast<char>(c)));
          state = State::Scheme;
        } else {
          state = State::NoScheme;
          --p;
        }
        break;

      case State::Scheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(to_lower(static_cast<char>(c)));
        } else if (c == ':') {
          url.set_scheme(std::move(buffer));
          buffer.clear();
          if (url.scheme == "file") {
            state = State::File;
          } else if (url.special() && base && base->scheme == url.scheme) {
            // "http:x" against an http base is relative; with a different base or none, the "x"
            // becomes the host.
            state = State::SpecialRelativeOrAuthority;
          } else if (url.special()) {
            state = State::SpecialAuthoritySlashes;
          } else if (remaining.starts_with('/')) {
            state = State::PathOrAuthority;
            ++p;
          } else {
            url.opaque_path = true;
            state = State::OpaquePath;
          }
        } else {
          buffer.clear();
          url.set_scheme({});
          state = State::NoScheme;
          // No scheme after all, as in "a/b": the loop's ++p turns -1 into 0, and NoScheme reads
          // the input from its start.
          p = -1;
        }
        break;

      case State::NoScheme:
        // A relative reference needs a base, and a base with an opaque path has no segments to
        // resolve against, so it accepts a fragment alone: "#f" on "mailto:x" gives "mailto:x#f".
        if (!base || (base->opaque_path && c != '#')) return std::nullopt;
        if (base->opaque_path) {
          url.set_scheme(base->scheme);
          url.opaque_path = true;
          url.opaque = base->opaque;
          url.query = base->query;
          url.fragment.emplace();
          state = State::Fragment;
        } else if (base->scheme != "file") {
          state = State::Relative;
          --p;
        } else {
          state = State::File;
          --p;
        }
        break;

      case State::SpecialRelativeOrAuthority:
        if (c == '/' && remaining.starts_with('/')) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::Relative;
          --p;
        }
        break;

      case State::PathOrAuthority:
        if (c == '/') {
          state = State::Authority;
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::Relative:
        // base is not null here: NoScheme fails without one, and SpecialRelativeOrAuthority is
        // entered only with one.
        url.set_scheme(base->scheme);
        if (c == '/' || (url.special() && c == '\\')) {
          state = State::RelativeSlash;
        } else {
          url.take_authority(*base);
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query.emplace();
            state = State::Query;
          } else if (c == '#') {
            url.fragment.emplace();
            state = State::Fragment;
          } else if (c != kEof) {
            // A path of its own replaces the base's last segment and its query: "c" on "/a/b?q"
            // keeps "a" and gives "/a/c". Empty input keeps path and query, and so does "#f".
            url.query.reset();
            url.shorten_path();
            state = State::Path;
            --p;
          }
        }
        break;

      case State::RelativeSlash:
        if (url.special() && (c == '/' || c == '\\')) {
          state = State::SpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::Authority;
        } else {
          url.take_authority(*base);
          state = State::Path;
          --p;
        }
        break;

      case State::SpecialAuthoritySlashes:
        if (c == '/' && remaining.starts_with('/')) {
          state = State::SpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::SpecialAuthorityIgnoreSlashes;
          --p;
        }
        break;

      case State::SpecialAuthorityIgnoreSlashes:
        if (c != '/' && c != '\\') {
          state = State::Authority;
          --p;
        }
        break;

      case State::Authority:
        if (c == '@') {
          // An earlier '@' turned out to be part of the user info, so it is put back in encoded
          // form: in "a@b@h" the user name becomes "a%40b" and the host "h".
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char b : buffer) {
            // The first ':' alone splits name from password, even across several '@': "u:p:q" has
            // the password "p%3Aq".
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            percent_encode(static_cast<unsigned char>(b), kUserinfo,
                           password_token_seen ? url.password : url.username);
          }
          buffer.clear();
        } else if (at_end_of_authority) {
          if (at_sign_seen && buffer.empty()) return std::nullopt;
          // What follows the last '@' was the host, so p goes back for Host to read it again. With
          // "u@h/" p is 3 and the buffer "h": p becomes 1, and the loop's ++p lands on 'h' at 2.
          // The buffer must hold the raw input bytes for this count to be right.
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::Host;
        } else {
          // Takes the run up to the next delimiter at once; p ends one before it, so the loop's
          // ++p reads the delimiter itself.
          const std::size_t q =
              std::min(input.find_first_of(url.special() ? "@/?#\\" : "@/?#", p + 1), n);
          buffer.append(input, p, q - p);
          p = static_cast<std::ptrdiff_t>(q) - 1;
        }
        break;

      case State::Host:
        // Inside brackets ':' belongs to an IPv6 address and does not start a port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return std::nullopt;
          url.host = parse_host(buffer, url.special());
          if (!url.host) return std::nullopt;
          buffer.clear();
          state = State::Port;
        } else if (at_end_of_authority) {
          --p;
          if (url.special() && buffer.empty()) return std::nullopt;
          url.host = parse_host(buffer, url.special());
          if (!url.host) return std::nullopt;
          buffer.clear();
          state = State::PathStart;
        } else if (c == '[' || c == ']') {
          inside_brackets = c == '[';
          buffer.push_back(static_cast<char>(c));
        } else {
          const std::size_t q =
              std::min(input.find_first_of(url.special() ? ":[]/?#\\" : ":[]/?#", p + 1), n);
          buffer.append(input, p, q - p);
          p = static_cast<std::ptrdiff_t>(q) - 1;
        }
        break;

      case State::Port:
        if (is_digit(c)) {
          // Leading zeros are allowed; keep the buffer short without changing its value.
          if (!(buffer == "0" && c == '0')) {
            if (buffer == "0") buffer.clear();
            buffer.push_back(static_cast<char>(c));
          }
          // Six digits exceed 65535 whatever they are, as no leading zero is left; failing now
          // also keeps stoul from overflowing.
          if (buffer.size() > 5) return std::nullopt;
        } else if (at_end_of_authority) {
          if (!buffer.empty()) {
            const unsigned long port = std::stoul(buffer);
            if (port > 65535) return std::nullopt;
            // The scheme's own port is stored as none, so both spellings serialize alike: 443
            // disappears on https and stays on http.
            if (default_port(url.scheme) == port)
              url.port.reset();
            else
              url.port = static_cast<std::uint16_t>(port);
            buffer.clear();
          }
          state = State::PathStart;
          --p;
        } else {
          return std::nullopt;
        }
        break;

      case State::File:
        url.set_scheme("file");
        // A file URL has a host even when it is empty, which is what makes href write "//".
        url.host.emplace();
        if (c == '/' || c == '\\') {
          state = State::FileSlash;
        } else if (base && base->scheme == "file") {
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query.emplace();
            state = State::Query;
          } else if (c == '#') {
            url.fragment.emplace();
            state = State::Fragment;
          } else if (c != kEof) {
            url.query.reset();
            // A reference that opens with a drive letter replaces the whole base path; otherwise
            // just the last segment goes.
            if (!starts_with_windows_drive_letter(std::string_view(input).substr(p)))
              url.shorten_path();
            else
              url.path.clear();
            state = State::Path;
            --p;
          }
        } else {
          state = State::Path;
          --p;
        }
        break;

      case State::FileSlash:
        if (c == '/' || c == '\\') {
          state = State::FileHost;
        } else {
          // A path after one slash stays on the base's host and drive: "/b" on "/C:/a" gives
          // "/C:/b", unless the reference names a drive itself.
          if (base && base->scheme == "file") {
            url.host = base->host;
            if (!starts_with_windows_drive_letter(
                    c == kEof ? std::string_view() : std::string_view(input).substr(p)) &&
                !base->path.empty() && is_normalized_windows_drive_letter(base->path[0]))
              url.path.push_back(base->path[0]);
          }
          state = State::Path;
          --p;
        }
        break;

      case State::FileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            // The drive letter stays in the buffer and becomes the first path segment.
            state = State::Path;
          } else if (buffer.empty()) {
            url.host.emplace();
            state = State::PathStart;
          } else {
            url.host = parse_host(buffer, true);
            if (!url.host) return std::nullopt;
            if (*url.host == "localhost") url.host->clear();
            buffer.clear();
            state = State::PathStart;
          }
        } else {
          buffer.push_back(static_cast<char>(c));
        }
        break;

      case State::PathStart:
        if (url.special()) {
          state = State::Path;
          // A slash here only opens the path, which the first segment implies. Other bytes, and
          // the end of input, are read again by Path, so a special URL without a path gets one
          // empty segment, "/".
          if (c != '/' && c != '\\') --p;
        } else if (c == '?') {
          url.query.emplace();
          state = State::Query;
        } else if (c == '#') {
          url.fragment.emplace();
          state = State::Fragment;
        } else if (c != kEof) {
          state = State::Path;
          if (c != '/') --p;
        }
        break;

      case State::Path: {
        const bool slash = c == '/' || (url.special() && c == '\\');
        if (c == kEof || slash || c == '?' || c == '#') {
          // Dots are judged once the segment is complete. A final ".." or "." adds an empty
          // segment to leave a trailing slash: "/a/b/.." becomes "/a/", while "/a/b/../c" becomes
          // "/a/c".
          if (is_double_dot(buffer)) {
            url.shorten_path();
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot(buffer)) {
            if (!slash) url.path.emplace_back();
          } else {
            // Rewrites "C|" to "C:" before it is stored; shorten_path and FileSlash recognise the
            // ':' form alone.
            if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer))
              buffer[1] = ':';
            url.path.push_back(std::move(buffer));
          }
          buffer.clear();
          if (c == '?') {
            url.query.emplace();
            state = State::Query;
          } else if (c == '#') {
            url.fragment.emplace();
            state = State::Fragment;
          }
        } else {
          // Takes the run of bytes that need neither a look nor encoding in one go.
          std::size_t q = static_cast<std::size_t>(p);
          while (q < n && kPlainPath[static_cast<unsigned char>(input[q])]) ++q;
          if (q > static_cast<std::size_t>(p)) {
            buffer.append(input, p, q - p);
            p = static_cast<std::ptrdiff_t>(q) - 1;
          } else {
            // The byte is one to encode, or a backslash in a non-special URL, which kPath does not
            // hold and which is copied as it is.
            percent_encode(static_cast<unsigned char>(c), kPath, buffer);
          }
        }
        break;
      }

      case State::OpaquePath:
        if (c == '?') {
          url.query.emplace();
          state = State::Query;
        } else if (c == '#') {
          url.fragment.emplace();
          state = State::Fragment;
        } else if (c == ' ') {
          // The last space before a query or fragment is encoded and the others stay: two spaces
          // before '?' come out as " %20".
          url.opaque += (remaining.starts_with('?') || remaining.starts_with('#')) ? "%20" : " ";
        } else if (c != kEof) {
          percent_encode(static_cast<unsigned char>(c), kC0Control, url.opaque);
        }
        break;

      case State::Query:
        if (c == '#' || c == kEof) {
          // url.query is engaged here: states that switch to Query call emplace first, which also
          // discards a query copied from the base. Fragment relies on the same.
          percent_encode(buffer, url.special() ? kSpecialQuery : kQuery, *url.query);
          buffer.clear();
          if (c == '#') {
            url.fragment.emplace();
            state = State::Fragment;
          }
        } else {
          const std::size_t hash = std::min(input.find('#', p), n);
          buffer.append(input, p, hash - p);
          p = static_cast<std::ptrdiff_t>(hash) - 1;
        }
        break;

      case State::Fragment:
        if (c != kEof) {
          percent_encode(std::string_view(input).substr(p), kFragment, *url.fragment);
          p = static_cast<std::ptrdiff_t>(n) - 1;
        }
        break;
    }
    // Compared as signed because p is -1 when a state steps back on empty input. A state that
    // stepped back at the end leaves p at n - 1, so the next state still sees kEof.
    if (p >= static_cast<std::ptrdiff_t>(n)) break;
  }
  return to_url(std::move(url));
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool Url::is_special() const { return special_scheme(scheme); }

// Writes the components as stored, already encoded. Query and fragment are tested for presence,
// not content, so a URL ending in a bare '?' keeps it.
std::string Url::href() const {
  std::string out = scheme;
  out.push_back(':');
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) {
        out.push_back(':');
        out += password;
      }
      out.push_back('@');
    }
    out += host_port();
  } else if (!opaque_path && path.starts_with("//")) {
    // Keeps "/.//x" from reading back as a URL with the host "x".
    out += "/.";
  }
  out += path;
  if (query) {
    out.push_back('?');
    out += *query;
  }
  if (fragment) {
    out.push_back('#');
    out += *fragment;
  }
  return out;
}

// Leaves out the fragment, and puts '/' for the empty path that a non-special URL can have.
std::string Url::request_target() const {
  std::string out = path.empty() ? "/" : path;
  if (query) {
    out.push_back('?');
    out += *query;
  }
  return out;
}

std::uint16_t Url::port_or_default() const {
  if (port) return *port;
  return default_port(scheme).value_or(0);
}

std::string Url::host_port() const {
  std::string out = host.value_or("");
  if (port) {
    out.push_back(':');
    out += std::to_string(*port);
  }
  return out;
}

std::optional<Url> parse_url(std::string_view input, const Url* base) {
  return basic_parse(input, base);
}

}  // namespace corvane::fetch
