// The typing indicator of one channel, repeated while the handle lives.
#pragma once

#include "discord/model.h"
#include "discord/rest.h"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <memory>

namespace corvane::discord {

class Typing {
 public:
  // Spawns a task that sends the typing request, waits `interval`, and repeats until the handle
  // is released, a request fails, or an answer is not 204. Returns at once; cannot fail.
  // Releasing the handle also ends a request that still waits on a rate limit, unsent.
  static Typing start(boost::asio::any_io_executor executor, std::shared_ptr<Rest> rest,
                      Snowflake channel, std::chrono::milliseconds interval = std::chrono::seconds(7));

  Typing(Typing&&) noexcept;
  Typing& operator=(Typing&&) noexcept;
  ~Typing();  // fires the stop signal: no request is sent after this

  // Fires the stop signal early.
  void stop();

  struct Signal;

 private:
  explicit Typing(std::shared_ptr<Signal> signal);
  std::shared_ptr<Signal> signal_;
};

}  // namespace corvane::discord
