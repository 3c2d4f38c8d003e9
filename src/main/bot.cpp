#include "main/bot.h"

#include "discord/client.h"
#include "handler/handler.h"

#include <memory>
#include <utility>

namespace corvane {

boost::asio::awaitable<startup::BodyOutcome> run_bot(std::string token) {
  // Named: g++ 12 mishandles temporaries built inside a co_await expression.
  discord::ClientOptions options;
  auto client = co_await discord::Client::build(std::move(token), std::make_shared<Handler>(), std::move(options));
  if (!client) co_return startup::ClientBuildFailed{std::move(client.error().description)};
  auto stopped = co_await client->start();
  if (!stopped) co_return startup::Fatal{std::move(stopped.error().description), std::move(stopped.error().causes)};
  co_return startup::Stopped{};
}

}  // namespace corvane
