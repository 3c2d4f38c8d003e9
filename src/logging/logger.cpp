#include "logging/logger.h"

#include "logging/journal.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace corvane::logging {
namespace {

const char* level_sgr(Level level) {
  switch (level) {
    case Level::error: return "31";
    case Level::warn: return "33";
    case Level::info: return "36";
    case Level::debug: return "35";
    case Level::trace: return nullptr;
  }
  return nullptr;
}

// Keeps SIGPIPE away from the process while a pipe is written: blocks it for this thread, and
// after EPIPE takes the signal the write left pending, unless one was pending already.
class SigpipeShield {
 public:
  explicit SigpipeShield(bool active) : active_(active) {
    if (!active_) return;
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeShield() {
    if (active_) pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeShield(const SigpipeShield&) = delete;
  SigpipeShield& operator=(const SigpipeShield&) = delete;

  void absorb() {
    if (!active_ || was_pending_) return;
    const timespec zero{};
    while (sigtimedwait(&pipe_, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }

 private:
  bool active_;
  bool was_pending_ = false;
  sigset_t pipe_{};
  sigset_t old_{};
};

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::error: return "ERROR";
    case Level::warn: return "WARN";
    case Level::info: return "INFO";
    case Level::debug: return "DEBUG";
    case Level::trace: return "TRACE";
  }
  return "";
}

LocalTime local_time(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(when.time_since_epoch());
  const auto s = floor<seconds>(ms);
  const std::time_t t = static_cast<std::time_t>(s.count());
  LocalTime out;
  localtime_r(&t, &out.fields);
  out.millisecond = static_cast<int>((ms - s).count());
  return out;
}

void append_line(std::string& out, const Record& record, const LocalTime& when, bool colour) {
  const std::tm& t = when.fields;
  char stamp[64];
  const char* end = fmt::format_to(stamp, "{:04}-{:02}-{:02} {:02}:{:02}:{:02},{:03} ",
                                   t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min,
                                   t.tm_sec, when.millisecond);
  const std::string_view name = level_name(record.level);
  const std::string_view target =
      !record.target.empty() ? record.target : record.module_path.value_or(std::string_view{});
  const char* sgr = colour ? level_sgr(record.level) : nullptr;

  out.reserve(out.size() + static_cast<std::size_t>(end - stamp) + 16 + target.size() +
              record.message.size());
  out.append(stamp, static_cast<std::size_t>(end - stamp));
  if (sgr) out.append("\x1b[").append(sgr).append("m");
  out.append(name).append(5 - std::min<std::size_t>(name.size(), 5), ' ');
  if (sgr) out.append("\x1b[0m");
  out.append(" [").append(target).append("] ").append(record.message).append("\n");
}

bool decide_colour(const std::function<const char*(const char*)>& getenv, bool stdout_is_terminal) {
  if (const char* force = getenv("CLICOLOR_FORCE"); force && std::strcmp(force, "0") != 0)
    return true;
  if (getenv("NO_COLOR")) return false;
  if (const char* clicolor = getenv("CLICOLOR"); clicolor && std::strcmp(clicolor, "0") == 0)
    return false;
  return stdout_is_terminal;
}

// ---------------------------------------------------------------------------------------------
// LineSink

struct LineSink::State {
  std::mutex mutex;
  int fd = -1;           // where lines go
  int reopened = -1;     // our own non-blocking description of a pipe or terminal, when made
  bool socket = false;   // written with send(), which can be told not to block or signal
  bool pipe = false;     // a write can raise SIGPIPE
  bool blocking = false; // writes may block for a reader: poll before each
  bool broken = false;   // the descriptor is unusable for good
  bool stalled = false;  // the last line hit the stall limit; do not wait again
  bool torn = false;     // the last line was cut short; start the next on a fresh line
  std::chrono::milliseconds stall_limit;

  // Waits until the descriptor takes data or `deadline` passes.
  bool wait_writable(std::chrono::steady_clock::time_point deadline) const {
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLOUT, 0};
      const int n = ::poll(&p, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
      if (n > 0) return true;  // writable, or an error that the write reports
      if (n == 0 || errno != EINTR) return false;
    }
  }
};

LineSink::LineSink(int fd, std::chrono::milliseconds stall_limit) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.fd = fd;
  s.stall_limit = stall_limit;
  struct stat st {};
  const int flags = ::fcntl(fd, F_GETFL);
  if (::fstat(fd, &st) != 0 || flags < 0 || (flags & O_ACCMODE) == O_RDONLY) {
    s.broken = true;
    return;
  }
  if (S_ISSOCK(st.st_mode)) {
    s.socket = true;
    s.blocking = false;
  } else if (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode)) {
    s.pipe = S_ISFIFO(st.st_mode);
    // A description of our own can be non-blocking without changing the shared one, which the
    // parent shell and other processes use too. Regular files keep the shared description and
    // its offset: their writes never wait for a reader.
    const std::string self = fmt::format("/proc/self/fd/{}", fd);
    s.reopened = ::open(self.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (s.reopened >= 0) s.fd = s.reopened;
    s.blocking = s.reopened < 0 && !(flags & O_NONBLOCK);
  }
}

LineSink::~LineSink() {
  if (state_->reopened >= 0) ::close(state_->reopened);
}

bool LineSink::write_line(std::string_view line) {
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  if (s.broken) return false;
  std::string mended;
  if (s.torn) {
    mended.append("\n").append(line);
    line = mended;
  }
  const auto deadline =
      std::chrono::steady_clock::now() + (s.stalled ? std::chrono::milliseconds(0) : s.stall_limit);
  SigpipeShield shield(s.pipe);
  std::size_t done = 0;
  while (done < line.size()) {
    if (s.blocking && !s.wait_writable(deadline)) {
      s.stalled = true;
      break;
    }
    const char* data = line.data() + done;
    const std::size_t size = line.size() - done;
    const ssize_t n = s.socket ? ::send(s.fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL)
                               : ::write(s.fd, data, size);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      s.stalled = false;
      continue;
    }
    const int error = n < 0 ? errno : EIO;
    if (error == EINTR) continue;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      if (s.wait_writable(deadline)) continue;
      s.stalled = true;
      break;
    }
    if (error == EPIPE) shield.absorb();
    // The reader is gone or the descriptor cannot be written: later lines would fail the same way.
    // Other failures (a full disk, a hung-up terminal) cost this line only.
    if (error == EPIPE || error == EBADF || error == EINVAL) s.broken = true;
    break;
  }
  if (done > 0) s.torn = done < line.size();  // a line that never started leaves things as they were
  return done == line.size();
}

// ---------------------------------------------------------------------------------------------
// The installed logger

namespace {

struct ConsoleLogger {
  explicit ConsoleLogger(Level threshold) : threshold(threshold) {}
  const Level threshold;
  TextOutput out = TextOutput::for_descriptor(STDOUT_FILENO);
  std::once_flag colour_once;
  bool colour = false;
};

std::atomic<bool> claimed{false};
std::atomic<ConsoleLogger*> installed{nullptr};

}  // namespace

std::optional<std::string> install(Level threshold) {
  if (claimed.exchange(true))
    return "attempted to set a logger after the logging system was already initialized";
  // Lives for the rest of the process: records may come from any thread until it ends.
  installed.store(new ConsoleLogger(threshold), std::memory_order_release);
  global_max_level.store(static_cast<int>(threshold), std::memory_order_release);
  return std::nullopt;
}

void write(const Record& record) {
  ConsoleLogger* logger = installed.load(std::memory_order_acquire);
  if (!logger || static_cast<int>(record.level) > static_cast<int>(logger->threshold)) return;
  std::call_once(logger->colour_once, [logger] {
    logger->colour = decide_colour([](const char* name) { return std::getenv(name); },
                                   ::isatty(STDOUT_FILENO) == 1);
  });
  thread_local std::string line;
  line.clear();
  append_line(line, record, local_time(std::chrono::system_clock::now()), logger->colour);
  logger->out.write(syslog_priority(record.level), line);
}

}  // namespace corvane::logging
