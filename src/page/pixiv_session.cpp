/*
 * Loads a session cookie from a file into a credential bound to one origin, and withdraws it from
 * a client once it is refused. The file is opened first and then judged through its descriptor,
 * read up to a limit, trimmed and checked before its text becomes a header value. The first step
 * that fails returns its reason, and the reasons written here do not quote the file's text.
 */
#include "page/pixiv_session.h"

#include "logging/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvane::page {
namespace {

// A session is a few dozen characters; anything larger is not one.
constexpr std::size_t max_session_file = 4096;

// A cookie value as RFC 6265 writes it: visible ASCII without the double quote, comma, semicolon
// and backslash, so that it cannot end the cookie or the header early.
bool is_cookie_value(std::string_view text) {
  // An empty text passes this loop, so the caller rules it out beforehand.
  for (const unsigned char c : text)
    if (c <= 0x20 || c >= 0x7F || c == '"' || c == ',' || c == ';' || c == '\\') return false;
  return true;
}

// Closes the file on every way out.
struct FileDescriptor {
  int fd;
  ~FileDescriptor() {
    // A negative descriptor comes from a failed open and leaves nothing to close.
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

boost::system::result<std::shared_ptr<fetch::Credential>, std::string> read_pixiv_session(const std::string& path,
                                                                                          std::string_view origin) {
  const FileDescriptor file{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY)};
  if (file.fd < 0) return std::string("cannot open the file: ") + std::strerror(errno);
  struct stat status {};
  // Asking the descriptor, not the path, ties the checks to the very file that is read, even if
  // the path is replaced meanwhile.
  if (::fstat(file.fd, &status) != 0) return std::string("cannot read the file: ") + std::strerror(errno);
  if (!S_ISREG(status.st_mode)) return std::string("the file is not a regular file");
  // Modes 0400 and 0600 pass; 0440 and 0644 do not.
  if ((status.st_mode & (S_IRGRP | S_IROTH)) != 0)
    return std::string("the file may be read by others than its owner; make it readable by its owner alone (chmod 0400)");

  // The one extra byte tells a full file from one too large: 4096 bytes pass, while 4097 fill the
  // buffer and are refused without reading further.
  std::string text(max_session_file + 1, '\0');
  std::size_t got = 0;
  // A read may return fewer bytes than asked for, so it is repeated until the end of the file or a
  // full buffer.
  while (got < text.size()) {
    const ssize_t n = ::read(file.fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::string("cannot read the file: ") + std::strerror(errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > max_session_file) return std::string("the file is larger than a session");
  text.resize(got);
  // Removes one line end, LF before CR, so that "abc\r\n" becomes "abc". A second line end stays
  // and is refused below.
  if (text.ends_with('\n')) text.pop_back();
  if (text.ends_with('\r')) text.pop_back();
  if (text.empty()) return std::string("the file is empty");
  // The cookie check would refuse these characters too; testing them first gives a clearer reason.
  if (text.find_first_of("\r\n") != std::string::npos) return std::string("the file holds more than one line");
  if (!is_cookie_value(text))
    return std::string("the file does not hold a cookie value (visible ASCII without spaces, quotes, commas, semicolons or backslashes)");
  auto credential = fetch::Credential::for_origin(origin, "cookie", "PHPSESSID=" + text);
  if (!credential) return std::move(credential.error());
  return std::move(*credential);
}

void session_refused(fetch::FetchClient& client) {
  // The warn line is written only when the withdrawal returns true.
  if (client.withdraw_credential()) logging::warn("The pixiv session was refused; going on without it");
}

}  // namespace corvane::page
