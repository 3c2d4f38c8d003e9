/*
 * Builds a client from Discord's gateway answer, then runs its shards and gathers how each one
 * ended. build fills a State that the client and its shards share; start creates one shard per
 * index of the range, spawns each on its own strand and waits until all have reported. Shutdown
 * and a failing shard both go through stop_shards. The mutex in State orders that stop against the
 * moment start publishes its shards, so a stop at any time is noticed.
 */
#include "discord/client.h"

#include "discord/client_state.h"
#include "discord/gateway_session.h"
#include "discord/identify_slots.h"
#include "discord/rest_internal.h"
#include "discord/shard.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <mutex>
#include <vector>

namespace corvane::discord {
namespace {

namespace asio = boost::asio;
using boost::system::error_code;

Error shard_error(std::string text) { return Error{text, {text}}; }

}  // namespace

using State = Client::State;

Client::Client(std::shared_ptr<State> state) : state_(std::move(state)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

// With sharding, the range and the start limit come from the gateway answer. Without it the range
// keeps its default and session_starts stays empty, which makes start skip the limit check.
asio::awaitable<boost::system::result<Client, Error>> Client::build(std::string token,
                                                                    std::shared_ptr<EventHandler> handler,
                                                                    ClientOptions options) {
  if (!options.rest.tls) co_return Error{"no TLS client context for Discord", {}};
  std::string credential = token_form(token);
  auto rest = make_rest(credential, options.rest);
  auto state = std::make_shared<State>();
  if (options.sharding) {
    auto bot = co_await get_gateway_bot(rest);
    if (!bot) co_return std::move(bot.error());
    auto range = plan_shards(*options.sharding, bot->shards);
    if (!range) co_return std::move(range.error());
    state->range = *range;
    state->max_concurrency = bot->session_start_limit.max_concurrency;
    state->session_starts = bot->session_start_limit;
    state->gateway_url = std::move(bot->url);
  } else {
    auto url = co_await get_gateway_url(rest);
    if (!url) co_return std::move(url.error());
    state->gateway_url = std::move(*url);
  }
  // The version is read after the gateway request, since that request may have moved it from 8 to
  // 10.
  if (!parse_gateway_url(state->gateway_url, api_version(*rest)))
    co_return Error{"Discord's gateway address is not a wss:// URL: " + state->gateway_url, {}};

  state->rest = std::move(rest);
  state->tls = options.rest.tls;
  // Gives one status per shard even without a board, so `statuses` matches the range in size and
  // order. This and the slots below read `options`, so they must come before it is moved into the
  // state.
  for (unsigned i = 0; i < state->range.size; ++i)
    state->statuses.push_back(options.statuses ? options.statuses->add() : std::make_shared<GatewayStatus>());
  state->slots = options.identify_slots ? options.identify_slots
                                        : std::make_shared<InProcessIdentifySlots>(options.identify_spacing);
  state->handler = std::move(handler);
  state->options = std::move(options);
  state->credential = std::move(credential);
  co_return Client{std::move(state)};
}

// Sets the flag under the lock that start holds while it publishes the shards: either start sees
// the flag, or the shards are in the list. begin_stop is posted so that it runs on the shard's
// strand, and the captured pointer keeps the shard alive until then.
void Client::State::stop_shards() {
  std::lock_guard lock{mutex};
  stopping = true;
  for (const auto& shard : shards) asio::post(shard->strand(), [shard] { shard->begin_stop(); });
}

asio::awaitable<boost::system::result<void, Error>> Client::start() {
  using Result = boost::system::result<void, Error>;
  // This copy keeps the state alive across the suspensions below, even if the Client is moved from
  // or destroyed meanwhile.
  std::shared_ptr<State> state = state_;
  // The exchange comes last, so an empty client or one without a handler is not marked as started.
  // The mark is not reset: a second start fails even after the first has ended.
  if (!state || !state->handler || state->started.exchange(true))
    co_return shard_error("Failed to (re-)boot a shard");
  // Each identify that Discord refuses for the day's limit would still count: none is tried.
  if (state->session_starts) {
    if (auto refused = check_session_starts(*state->session_starts, state->range.size, std::chrono::system_clock::now()))
      co_return std::move(*refused);
  }
  auto executor = co_await asio::this_coro::executor;
  std::vector<std::shared_ptr<Shard>> shards;
  {
    std::lock_guard lock{state->mutex};
    // A shutdown that came first is a clean end. The lock is held while the shards are made, so
    // make_shard must not call stop_requested, which takes the same mutex.
    if (state->stopping) co_return Result{};
    for (unsigned i = 0; i < state->range.size; ++i)
      shards.push_back(make_shard(state, i, asio::make_strand(executor), executor));
    state->shards = shards;
  }

  // Each shard tells how it ended here; what it leaves in its slot is read after its message.
  struct Ends {
    // The channel has room for one message per shard and each shard sends one, so try_send does
    // not find it full.
    Ends(const asio::any_io_executor& executor, std::size_t count)
        : channel(executor, count), results(count), failures(count) {}
    asio::experimental::concurrent_channel<void(error_code, std::size_t)> channel;
    std::vector<Result> results;
    std::vector<std::exception_ptr> failures;
  };
  auto ends = std::make_shared<Ends>(executor, shards.size());
  for (std::size_t i = 0; i < shards.size(); ++i) {
    asio::co_spawn(shards[i]->strand(), shards[i]->run(), [ends, i](std::exception_ptr failure, Result result) {
      // Each handler writes its own slot before it sends the index, and the loop below reads a
      // slot after receiving that index. Handlers on different strands therefore need no lock.
      ends->results[i] = std::move(result);
      ends->failures[i] = failure;
      ends->channel.try_send(error_code{}, i);
    });
  }
  // The first shard that stops for good stops the others: the process cannot run without it.
  std::optional<Error> error;
  std::exception_ptr failure;
  // Waits for every shard, not just the first failure. With three shards where shard 1 fails
  // first, its error is kept, the others are told to stop, and two more messages are awaited;
  // later errors are dropped. A shard that ends without an error stops no other.
  for (std::size_t ended = 0; ended < shards.size(); ++ended) {
    const std::size_t i = co_await ends->channel.async_receive(asio::use_awaitable);
    if (!error && !failure && (ends->failures[i] || !ends->results[i])) {
      failure = ends->failures[i];
      if (!failure) error = std::move(ends->results[i].error());
      state->stop_shards();
    }
  }
  {
    // After this a late shutdown finds no shard to post to.
    std::lock_guard lock{state->mutex};
    state->shards.clear();
  }
  // An exception is rethrown here, once all shards have ended, rather than where it was noticed.
  if (failure) std::rethrow_exception(failure);
  if (error) co_return std::move(*error);
  co_return Result{};
}

std::shared_ptr<Rest> Client::rest() const { return state_ ? state_->rest : nullptr; }

// Posts the stop and returns without waiting; the end of start tells that the shards are done. On
// an empty client it does nothing.
void Client::shutdown() {
  if (state_) state_->stop_shards();
}

}  // namespace corvane::discord
