// A child process with captured standard output and error, for whole-binary tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace corvane::test {

class ChildProcess {
 public:
  // Starts `argv` (argv[0] is the path) with the current environment plus `extra_env` ("K=V").
  ChildProcess(std::vector<std::string> argv, std::vector<std::string> extra_env = {});
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  std::string out() const;
  std::string err() const;

  // Waits until `ready(out, err)` holds; false after `timeout`.
  bool wait_for(const std::function<bool(const std::string& out, const std::string& err)>& ready,
                std::chrono::milliseconds timeout);

  // Waits for the exit; the exit status, or nullopt after `timeout` (or a death by signal: -signo).
  // Once it has exited, out() and err() hold all it wrote (within a few seconds more, in case a
  // child of its own still holds the pipes).
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  pid_t pid() const { return pid_; }
  void kill();  // SIGKILL
  void signal(int signo);

 private:
  void pump(int fd, std::string& into);

  pid_t pid_ = -1;
  std::optional<int> status_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_, err_;
  int pipes_open_ = 2;  // until each reader has seen its pipe's end
  std::thread out_reader_, err_reader_;
};

}  // namespace corvane::test
