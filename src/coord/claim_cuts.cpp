/*
 * Runs each message's handling as a child coroutine that can be cancelled by message id from
 * another thread. The wrapper enters the handling in a mutex-guarded registry, awaits the child
 * and takes the entry out when its own frame ends. A cut finds the entries under the mutex but
 * emits nothing there: it posts to each handling's executor, where the signal and the active flag
 * are used. Interactions and ready events pass straight through.
 */
#include "coord/claim_cuts.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <mutex>

namespace corvane::coord {

namespace asio = boost::asio;

// One handling under way, on its executor (the strand the client gave it), where its signal is
// emitted.
struct ClaimCuts::Running {
  explicit Running(asio::any_io_executor executor) : executor(std::move(executor)) {}
  asio::any_io_executor executor;
  asio::cancellation_signal signal;
  bool active = true;  // on the executor only
};

struct ClaimCuts::Registry {
  std::mutex mutex;
  // A multimap, since one message id may be under way twice; a cut then reaches both. Its
  // iterators outlast other inserts and erasures, so each handling can erase just its own entry.
  std::multimap<discord::Snowflake, std::shared_ptr<Running>> running;
};

namespace {

using Registry = ClaimCuts::Registry;
using Running = ClaimCuts::Running;

class Cuttable final : public discord::EventHandler {
 public:
  Cuttable(std::shared_ptr<discord::EventHandler> inner, std::shared_ptr<Registry> registry)
      : inner_(std::move(inner)), registry_(std::move(registry)) {}

  asio::awaitable<void> message(discord::Context context, discord::Message message) override {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto running = std::make_shared<Running>(executor);
    const discord::Snowflake id = message.id;
    std::multimap<discord::Snowflake, std::shared_ptr<Running>>::iterator entry;
    {
      std::lock_guard lock{registry_->mutex};
      entry = registry_->running.emplace(id, running);
    }
    struct Over {
      Registry& registry;
      decltype(entry) at;
      Running& running;
      // Runs on a throw or a cancellation too. A cut already posted still holds the Running, finds
      // active false and emits nothing.
      ~Over() {
        running.active = false;
        std::lock_guard lock{registry.mutex};
        registry.running.erase(at);
      }
    } over{*registry_, entry, *running};
    // The client's cut goes on to the child; the slot is let go when this frame resumes.
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    if (asio::cancellation_slot caller = state.slot(); caller.is_connected())
      caller.assign([running](asio::cancellation_type type) {
        if (running->active) running->signal.emit(type);
      });
    // Nothing suspends between the registry entry and the co_spawn, so on a strand a posted cut
    // runs only once the child listens on the slot.
    auto handling = inner_->message(std::move(context), std::move(message));
    co_await asio::co_spawn(executor, std::move(handling),
                            asio::bind_cancellation_slot(running->signal.slot(), asio::use_awaitable));
  }

  asio::awaitable<void> interaction(discord::Context context, discord::Interaction interaction) override {
    co_await inner_->interaction(std::move(context), std::move(interaction));
  }

  asio::awaitable<void> ready(discord::Context context, discord::ReadyInfo ready) override {
    co_await inner_->ready(std::move(context), std::move(ready));
  }

 private:
  std::shared_ptr<discord::EventHandler> inner_;
  std::shared_ptr<Registry> registry_;
};

}  // namespace

ClaimCuts::ClaimCuts() : registry_(std::make_shared<Registry>()) {}
ClaimCuts::~ClaimCuts() = default;

std::shared_ptr<discord::EventHandler> ClaimCuts::cuttable(std::shared_ptr<discord::EventHandler> handler) {
  return std::make_shared<Cuttable>(std::move(handler), registry_);
}

void ClaimCuts::cut(discord::Snowflake message) {
  std::lock_guard lock{registry_->mutex};
  const auto [first, last] = registry_->running.equal_range(message);
  // The task shares ownership, because the entry may be erased before it runs.
  for (auto at = first; at != last; ++at)
    asio::post(at->second->executor, [running = at->second] {
      if (running->active) running->signal.emit(asio::cancellation_type::terminal);
    });
}

}  // namespace corvane::coord
