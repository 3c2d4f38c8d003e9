/*
 * The server runs as a child process, and commands reach it over short-lived connections, one per
 * call of command(). The constructor picks a port and calls launch(), which returns once the
 * server reports that it accepts connections. The port, settings and folder are kept, so start()
 * after stop() brings the server back at the same url(). A null process_ means stopped, and then
 * stop(), freeze() and thaw() do nothing.
 */
#include "support/redis_server.h"

#include <hiredis/hiredis.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

namespace corvane::test {
namespace {

using namespace std::chrono_literals;

constexpr const char* program = "/usr/bin/redis-server";

// A loopback port that nothing listens on now.
std::uint16_t free_port() {
  // Binding with port 0 lets the kernel choose, and getsockname reads the choice back. The port is
  // free again once the socket closes, so another process may take it before redis-server does.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("no free loopback port");
  ::close(fd);
  return ntohs(address.sin_port);
}

// Arrays recurse: the integer 1, a nil and the string "a" give "1,(nil),a". Strings are copied by
// length, so zero bytes inside them survive.
std::string text_of(const redisReply& reply) {
  switch (reply.type) {
    case REDIS_REPLY_INTEGER:
      return std::to_string(reply.integer);
    case REDIS_REPLY_NIL:
      return "(nil)";
    case REDIS_REPLY_ARRAY: {
      std::string out;
      for (std::size_t i = 0; i < reply.elements; ++i) out += (i ? "," : "") + text_of(*reply.element[i]);
      return out;
    }
    default:
      return std::string(reply.str, reply.len);
  }
}

}  // namespace

std::string RedisServer::problem() {
  if (::access(program, X_OK) != 0) return std::string(program) + " missing (scripts/setup installs redis-server)";
  return "";
}

RedisServer::RedisServer(std::vector<std::string> settings) : settings_(std::move(settings)) {
  char folder[] = "/tmp/corvane-redis-XXXXXX";
  if (::mkdtemp(folder) == nullptr) throw std::runtime_error("mkdtemp");
  folder_ = folder;
  // A port taken between the probe and redis-server's bind: another one.
  for (int attempt = 0;; ++attempt) {
    port_ = free_port();
    try {
      launch();
      return;
    } catch (const std::exception&) {
      // Attempts run from 0 to 4, so the fifth failure is the one passed on.
      if (attempt == 4) throw;
    }
  }
}

RedisServer::~RedisServer() {
  if (process_) thaw();
  process_.reset();
  std::filesystem::remove_all(folder_);
}

std::string RedisServer::url() const { return "redis://127.0.0.1:" + std::to_string(port_); }

void RedisServer::launch() {
  // Staying in the foreground keeps the child and the server one process, so the signals sent
  // through process_ reach the server.
  std::vector<std::string> argv{program, "--port", std::to_string(port_), "--bind", "127.0.0.1", "--save", "",
                                "--appendonly", "no", "--dir", folder_, "--daemonize", "no"};
  argv.insert(argv.end(), settings_.begin(), settings_.end());
  process_ = std::make_unique<ChildProcess>(std::move(argv));
  const bool ready = process_->wait_for(
      [](const std::string& out, const std::string&) { return out.find("Ready to accept connections") != std::string::npos; },
      10s);
  if (!ready) {
    // The output is copied before process_ is reset, since the message needs it afterwards. The
    // reset leaves the object in its stopped state for the next attempt.
    const std::string said = process_->out() + process_->err();
    process_.reset();
    throw std::runtime_error("redis-server did not start: " + said);
  }
}

void RedisServer::stop() {
  if (!process_) return;
  // A process held by SIGSTOP does not act on SIGTERM until it is continued, so a frozen server
  // would outlast the wait.
  thaw();
  process_->signal(SIGTERM);
  process_->wait_exit(10s);
  process_.reset();
}

void RedisServer::start() {
  if (!process_) launch();
}

void RedisServer::freeze() {
  if (process_) process_->signal(SIGSTOP);
}

void RedisServer::thaw() {
  if (process_) process_->signal(SIGCONT);
}

std::string RedisServer::command(const std::vector<std::string>& words, unsigned db, const std::string& password) const {
  // The five seconds bound connecting, not the reply: the kernel can complete a connection to a
  // frozen server, and the command then waits until it is thawed.
  redisContext* context = redisConnectWithTimeout("127.0.0.1", port_, timeval{5, 0});
  if (context == nullptr || context->err) {
    // The text lives in the context, so it is copied before the context is freed; redisFree
    // accepts null.
    const std::string why = context ? context->errstr : "out of memory";
    redisFree(context);
    throw std::runtime_error("cannot connect to the test's redis-server: " + why);
  }
  // Passing lengths lets words hold spaces or zero bytes. A null reply means the connection failed
  // and throws, while an error reply from the server comes back as ordinary text.
  auto run = [&](const std::vector<std::string>& command) {
    std::vector<const char*> argv;
    std::vector<std::size_t> lengths;
    for (const auto& word : command) {
      argv.push_back(word.data());
      lengths.push_back(word.size());
    }
    auto* reply = static_cast<redisReply*>(
        redisCommandArgv(context, static_cast<int>(argv.size()), argv.data(), lengths.data()));
    if (reply == nullptr) throw std::runtime_error(std::string("the test's redis-server: ") + context->errstr);
    std::string text = text_of(*reply);
    freeReplyObject(reply);
    return text;
  };
  std::string out;
  try {
    // Authentication comes first because a server with a password refuses SELECT before it. A new
    // connection starts in database 0, so that one needs no SELECT.
    if (!password.empty()) run({"AUTH", password});
    if (db != 0) run({"SELECT", std::to_string(db)});
    out = run(words);
  } catch (...) {
    redisFree(context);
    throw;
  }
  redisFree(context);
  return out;
}

}  // namespace corvane::test
