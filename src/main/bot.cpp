#include "main/bot.h"

#include "discord/client.h"
#include "fetch/fetch_transport.h"
#include "handler/handler.h"

#include <memory>
#include <utility>

namespace corvane {
namespace {

boost::asio::awaitable<startup::BodyOutcome> run_bot(std::string token, std::shared_ptr<Handler> handler) {
  // Named: g++ 12 mishandles temporaries built inside a co_await expression.
  discord::ClientOptions options;
  auto client = co_await discord::Client::build(std::move(token), std::move(handler), std::move(options));
  if (!client) co_return startup::ClientBuildFailed{std::move(client.error().description)};
  auto stopped = co_await client->start();
  if (!stopped) co_return startup::Fatal{std::move(stopped.error().description), std::move(stopped.error().causes)};
  co_return startup::Stopped{};
}

}  // namespace

startup::BotBody make_bot_body() {
  auto handler = std::make_shared<Handler>(fetch::FetchTransport::create());
  return [handler](std::string token) { return run_bot(std::move(token), handler); };
}

}  // namespace corvane
