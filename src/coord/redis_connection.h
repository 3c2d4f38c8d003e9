// One connection to Redis, shared by every caller of the process: hiredis's asynchronous API on
// the runtime, its socket watched by Asio. When the connection is lost it says so once, fails
// commands at once while it is down, and connects again at its own pace.
#pragma once

#include "coord/redis_address.h"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace corvane::coord {

// A reply, copied out of hiredis's.
struct RedisReply {
  enum class Kind { nil, integer, string, status, error, array };
  Kind kind = Kind::nil;
  long long integer = 0;
  std::string text;  // of a string, a status ("OK") or an error ("WRONGPASS ...")
  std::vector<RedisReply> elements;

  bool operator==(const RedisReply&) const = default;
};

using RedisResult = boost::system::result<RedisReply>;

struct RedisOptions {
  RedisAddress address;
  // One attempt to connect: resolving the host, the TCP connection, AUTH and SELECT.
  std::chrono::milliseconds connect_timeout{5'000};
  // From a command to its reply. A connection that misses it is dropped and made again.
  std::chrono::milliseconds command_timeout{2'000};
  // Pauses between attempts once the connection is lost: from the least, doubling to the most,
  // each drawn between half its value and its value.
  std::chrono::milliseconds min_pause{500};
  std::chrono::milliseconds max_pause{30'000};
  // The largest reply taken: the bot's own are a few hundred bytes, a saved session at most
  // 1 MiB. A connection whose reply passes either bound is dropped, as one that missed its deadline.
  std::size_t max_reply_bytes = 2u << 20;
  int max_reply_elements = 1024;
};

class RedisConnection {
 public:
  // Connects once. The error says why ("Connection refused", "AUTH refused: WRONGPASS ..."),
  // never with the credentials. The connection must be destroyed before `executor`'s execution
  // context is.
  static boost::asio::awaitable<boost::system::result<std::shared_ptr<RedisConnection>, std::string>> open(
      boost::asio::any_io_executor executor, RedisOptions options);

  struct State;
  explicit RedisConnection(std::shared_ptr<State> state);
  // Closes the connection; commands still waiting fail, and no attempt to connect follows.
  ~RedisConnection();
  RedisConnection(const RedisConnection&) = delete;
  RedisConnection& operator=(const RedisConnection&) = delete;

  // Sends one command (its words, each a binary-safe string) and yields the reply, an error reply
  // included. Fails with not_connected at once while the connection is down, with timed_out when
  // no reply came in time, and with connection_reset when the connection was lost first. A
  // cancellation of the caller does not end the wait: the command's own deadline does.
  boost::asio::awaitable<RedisResult> command(std::vector<std::string> words) const;

  // The same from a thread outside the runtime (the blocking pool), which waits for the reply.
  RedisResult command_blocking(std::vector<std::string> words) const;

  // Whether commands are sent now; false from the loss of the connection until it is back.
  bool connected() const;

  // `callback` runs on the connection's strand each time the connection is made again after a
  // loss, right after it is up again. One callback: a later one replaces it.
  void when_connected_again(std::function<void()> callback) const;

  const RedisAddress& address() const;

  // The connection's strand, where its own work runs.
  boost::asio::any_io_executor executor() const;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace corvane::coord
