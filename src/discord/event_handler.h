// What the Discord client calls for the events it receives.
#pragma once

#include "discord/model.h"
#include "discord/rest.h"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace corvane::discord {

// Given with every event: the shared REST handle of the client that received it.
struct Context {
  std::shared_ptr<Rest> rest;
};

class EventHandler {
 public:
  virtual ~EventHandler() = default;
  // A created message. Each call runs as a task of its own; the client never awaits it.
  virtual boost::asio::awaitable<void> message(Context context, Message message);
};

}  // namespace corvane::discord
