/*
 * Starts a program with posix_spawn, its standard output and error each on a pipe, and collects
 * both on two reader threads. The readers append to the strings under mutex_ and signal changed_,
 * which wait_for and wait_exit sleep on. The exit is found by polling waitpid and kept in status_,
 * which also stops later signals from going to a pid that is no longer the child's. The destructor
 * kills, reaps, then joins the readers, which end when their pipes do.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string_view>

extern char** environ;

namespace corvane::test {

ChildProcess::ChildProcess(std::vector<std::string> argv, std::vector<std::string> extra_env) {
  int out[2], err[2];
  // Close-on-exec keeps these four descriptors out of spawned programs; the copies that dup2 makes
  // on 1 and 2 do not carry the flag, so the child keeps those.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);

  // The extra variables replace inherited ones of the same name.
  auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    bool replaced = false;
    for (const auto& x : extra_env) replaced = replaced || name_of(x) == name_of(*e);
    if (!replaced) env.emplace_back(*e);
  }
  for (auto& e : extra_env) env.push_back(std::move(e));
  // Both arrays point into the strings of argv and env, so neither vector may change until
  // posix_spawn returns. A null pointer ends each.
  std::vector<char*> argp, envp;
  for (auto& a : argv) argp.push_back(a.data());
  argp.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  const int rc = ::posix_spawn(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data());
  // The parent gives up its write ends next: while it held them, the readers would never see the
  // end of the pipes.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  // posix_spawn returns the error number itself, so strerror takes rc and not errno.
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
  }
  out_reader_ = std::thread([this, fd = out[0]] { pump(fd, out_); });
  err_reader_ = std::thread([this, fd = err[0]] { pump(fd, err_); });
}

ChildProcess::~ChildProcess() {
  kill();
  wait_exit(std::chrono::seconds(10));
  if (out_reader_.joinable()) out_reader_.join();
  if (err_reader_.joinable()) err_reader_.join();
}

void ChildProcess::pump(int fd, std::string& into) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::lock_guard lock(mutex_);
    into.append(buffer, static_cast<std::size_t>(n));
    changed_.notify_all();
  }
  ::close(fd);
  std::lock_guard lock(mutex_);
  --pipes_open_;
  changed_.notify_all();
}

std::string ChildProcess::out() const {
  std::lock_guard lock(mutex_);
  return out_;
}

std::string ChildProcess::err() const {
  std::lock_guard lock(mutex_);
  return err_;
}

bool ChildProcess::wait_for(const std::function<bool(const std::string&, const std::string&)>& ready,
                            std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return ready(out_, err_); });
}

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  // A child can be reaped only once; later calls answer from here.
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Exit code 3 gives 3, death by SIGKILL gives -9.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      // The exit comes before the readers have taken the last bytes from the pipes.
      std::unique_lock lock(mutex_);
      changed_.wait_for(lock, std::chrono::seconds(5), [&] { return pipes_open_ == 0; });
      return status_;
    }
    if (r < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void ChildProcess::kill() { signal(SIGKILL); }

void ChildProcess::signal(int signo) {
  if (pid_ > 0 && !status_) ::kill(pid_, signo);
}

}  // namespace corvane::test
