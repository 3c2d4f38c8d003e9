#include "discord/session_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace corvane::discord {
namespace {

// A saved session is a few hundred bytes; anything far larger is not one.
constexpr std::size_t max_file = 1u << 20;

// What a store call reports when it fails: in place, since the value may be built from a text.
struct Failure {
  std::string why;
  // Works on a temporary only, as in "return failed(...)", because it moves the text out.
  template <class T>
  operator boost::system::result<T, std::string>() && {
    return boost::system::result<T, std::string>(boost::system::in_place_error, std::move(why));
  }
};

Failure failed(std::string_view call, const std::string& path, int error) {
  return {std::string(call) + " " + path + ": " + std::strerror(error)};
}

// Closes the descriptor on every way out.
struct Descriptor {
  // -1 stands for no open file, which the destructor leaves alone.
  int fd = -1;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// A single write may take only part of the data: if 100 of 300 bytes went out, the loop goes on
// with the other 200.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

FolderSessionStore::FolderSessionStore(std::string folder, unsigned shard, unsigned shard_count)
    : folder_(std::move(folder)) {
  // The shard count is part of the name, so a session saved under another count is not found.
  path_ = folder_ + "/gateway-session-" + std::to_string(shard) + "-of-" + std::to_string(shard_count) + ".json";
}

boost::system::result<std::optional<SavedSession>, std::string> FolderSessionStore::load() {
  // O_NONBLOCK: a FIFO put at the path would otherwise hold the open until a writer comes.
  Descriptor file{::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
  if (file.fd < 0) {
    if (errno == ENOENT) return std::optional<SavedSession>{};
    return failed("open", path_, errno);
  }
  struct stat status {};
  if (::fstat(file.fd, &status) != 0) return failed("stat", path_, errno);
  // Only a file that a save made is read: a FIFO, a device or a socket could block the read.
  if (!S_ISREG(status.st_mode)) return Failure{path_ + ": not a regular file"};
  std::string text;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed("read", path_, errno);
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > max_file) return Failure{path_ + ": larger than a saved session can be"};
  }
  auto session = decode_saved_session(text);
  if (!session) return Failure{path_ + ": " + session.error()};
  return std::optional<SavedSession>{std::move(*session)};
}

boost::system::result<void, std::string> FolderSessionStore::save(const SavedSession& session) {
  // mkostemp overwrites the X's in place, so this string then holds the real name.
  std::string temporary = path_ + ".XXXXXX";
  // mkstemp makes the file with mode 0600, which the rename keeps.
  Descriptor file{::mkostemp(temporary.data(), O_CLOEXEC)};
  if (file.fd < 0) return failed("create a file in", folder_, errno);
  const std::string text = encode(session);
  const char* step = nullptr;
  // The first step to fail skips the rest, so the rename happens only after the data is flushed,
  // and until then the old file stays untouched. The exchange leaves -1 behind so that the
  // destructor does not close the descriptor again.
  if (!write_all(file.fd, text))
    step = "write";
  else if (::fsync(file.fd) != 0)
    step = "fsync";
  else if (::close(std::exchange(file.fd, -1)) != 0)
    step = "close";
  else if (::rename(temporary.c_str(), path_.c_str()) != 0)
    step = "rename to";
  if (step != nullptr) {
    // Kept before unlink, which may change errno.
    const int error = errno;
    ::unlink(temporary.c_str());
    return failed(step, std::string_view(step) == "rename to" ? path_ : temporary, error);
  }
  // The rename itself reaches the disk with the folder's entry.
  Descriptor folder{::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  // A failure here is not reported, since the new file is already in place.
  if (folder.fd >= 0) ::fsync(folder.fd);
  return {};
}

boost::system::result<void, std::string> FolderSessionStore::remove() {
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return failed("delete", path_, errno);
  return {};
}

}  // namespace corvane::discord
