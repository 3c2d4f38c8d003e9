// The handlings of request messages that a lost claim can cut. A claim is taken inside the
// handling, so the claims cannot reach its cancellation: the handler that the client runs is
// wrapped, and each message's handling runs as a child task whose cancellation answers both the
// client (a stop's cut) and the claims (another process holds the message now).
#pragma once

#include "discord/event_handler.h"

#include <memory>

namespace corvane::coord {

class ClaimCuts {
 public:
  ClaimCuts();
  ~ClaimCuts();
  ClaimCuts(const ClaimCuts&) = delete;
  ClaimCuts& operator=(const ClaimCuts&) = delete;

  // `handler`, with every message's handling open to cut().
  std::shared_ptr<discord::EventHandler> cuttable(std::shared_ptr<discord::EventHandler> handler);

  // Cuts the handlings of `message` under way in this process, as a stop cuts them: each ends at
  // its next step. From any thread.
  void cut(discord::Snowflake message);

  struct Running;
  struct Registry;

 private:
  std::shared_ptr<Registry> registry_;
};

}  // namespace corvane::coord
