/*
 * Starts a program with posix_spawn and collects its two output streams and exit status.
 * run_process opens a channel for each stream, has attach put the writing ends in the child, and
 * closes its own copies. It then polls both reading ends together, so a child that fills one
 * stream is not stuck while the other is read, and reaps the child last.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace corvane::test {
namespace {

// Reads errno, so it must be called before anything else can change it.
[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

// The parent's reading end and the child's writing end of one output stream.
struct Channel {
  int read_end = -1;
  int write_end = -1;
};

Channel open_channel(Stream kind) {
  Channel c;
  if (kind == Stream::closed) return c;
  if (kind == Stream::terminal) {
    termios raw{};
    cfmakeraw(&raw);  // no "\r\n" for "\n": the bytes arrive as written
    if (openpty(&c.read_end, &c.write_end, nullptr, &raw, nullptr) != 0) fail("openpty");
    // openpty has no close-on-exec option, so the flag is set afterwards; pipe2 sets it at once.
    fcntl(c.read_end, F_SETFD, FD_CLOEXEC);
    fcntl(c.write_end, F_SETFD, FD_CLOEXEC);
    return c;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) fail("pipe2");
  c = {fds[0], fds[1]};
  if (kind == Stream::reader_gone) {
    close(c.read_end);
    c.read_end = -1;
  }
  return c;
}

// The copy made by dup2 does not inherit close-on-exec, so fd survives into the program while the
// original ends are closed. Without a writing end, fd itself is closed.
void attach(posix_spawn_file_actions_t& actions, const Channel& c, int fd) {
  if (c.write_end >= 0)
    posix_spawn_file_actions_adddup2(&actions, c.write_end, fd);
  else
    posix_spawn_file_actions_addclose(&actions, fd);
}

void close_fd(int fd) {
  if (fd >= 0) close(fd);
}

}  // namespace

Finished run_process(const Launch& launch) {
  Channel out = open_channel(launch.out);
  Channel err = open_channel(launch.err);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  attach(actions, out, 1);
  attach(actions, err, 2);

  std::vector<char*> argv, envp;
  for (const auto& a : launch.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : launch.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  const int spawned =
      posix_spawn(&pid, launch.path.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held a writing end, the stream would never end and the loop below would wait
  // forever.
  close_fd(out.write_end);
  close_fd(err.write_end);
  if (spawned != 0) {
    close_fd(out.read_end);
    close_fd(err.read_end);
    // posix_spawn returns its error instead of setting errno, and the closes above may change
    // errno, so it is stored last.
    errno = spawned;
    fail("posix_spawn");
  }

  Finished result;
  pollfd fds[2] = {{out.read_end, POLLIN, 0}, {err.read_end, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_streams = 0;
  for (const pollfd& p : fds) open_streams += p.fd >= 0;
  while (open_streams > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      fail("poll");
    }
    for (int i = 0; i < 2; ++i) {
      // Any event leads to a read, including a hang-up, because data may still be buffered; only
      // the read shows the real end.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;  // poll skips negative descriptors
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {  // end of a pipe, or EIO once a terminal is closed
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) fail("waitpid");
  // A child ended by SIGABRT, signal 6, gives 134.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

std::string corvane_path() {
  const char* dir = std::getenv("CORVANE_BINARY_DIR");
  if (!dir) throw std::runtime_error("CORVANE_BINARY_DIR is not set (run the tests through ctest)");
  return std::string(dir) + "/src/main/corvane";
}

}  // namespace corvane::test
