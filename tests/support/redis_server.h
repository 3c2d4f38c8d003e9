// A real redis-server for tests, on a free loopback port, with nothing saved to disk; it can be
// stopped, frozen and started again on the same port.
#pragma once

#include "support/child_process.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace corvane::test {

class RedisServer {
 public:
  // Why no redis-server can run here ("" when one can), for a skip message.
  static std::string problem();

  // Starts one, with `settings` as further command-line options ({"--requirepass", "secret"}).
  explicit RedisServer(std::vector<std::string> settings = {});
  ~RedisServer();

  std::uint16_t port() const { return port_; }
  std::string url() const;  // redis://127.0.0.1:PORT

  void stop();   // SIGTERM, then waits for the exit
  void start();  // again, on the same port, empty
  void freeze(); // SIGSTOP: the connections stay open and nothing answers
  void thaw();   // SIGCONT

  // One command from a client of its own (hiredis's blocking API), authenticated as `password`
  // when given, in database `db`; its reply as text: a string's bytes, "(nil)", an integer's
  // digits, a status or error text, or the elements of an array joined with ",".
  std::string command(const std::vector<std::string>& words, unsigned db = 0, const std::string& password = "") const;

 private:
  void launch();

  std::vector<std::string> settings_;
  std::string folder_;
  std::uint16_t port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace corvane::test
