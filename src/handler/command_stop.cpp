/*
 * Tells a command's user that the bot is restarting, and judges which failures and refusals end a
 * command. Handler::interaction calls in here before any work when the process is stopping, after
 * a refused deferred answer, and after catching the cut. Both answers end in the same edit of the
 * original response.
 */
#include "handler/command_stop.h"

#include "discord/event_handler.h"

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <string>

namespace corvane::handler {
namespace {

namespace asio = boost::asio;

// The share of the cut's grace an edit may take: the rest is the handling's end and its report.
constexpr auto edit_bound = std::chrono::milliseconds(discord::cut_grace) * 3 / 4;

asio::awaitable<void> edit_to_restarting(discord::Rest& rest, const discord::Interaction& interaction) {
  std::string edit = discord::response_edit(restarting_answer);
  // The edit's result is dropped: a refusal is neither logged nor retried here.
  co_await rest.edit_original_response(interaction.application_id, interaction.token, std::move(edit));
}

}  // namespace

bool is_cut(const std::exception_ptr& failure) {
  try {
    // Rethrowing a null pointer is undefined, so null falls through to false, as do exceptions of
    // other types.
    if (failure) std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

asio::awaitable<void> answer_cut_command(discord::Rest& rest, const discord::Interaction& interaction) {
  asio::steady_timer bound{co_await asio::this_coro::executor, edit_bound};
  using namespace asio::experimental::awaitable_operators;
  // Named: g++ 12 mishandles temporaries built inside a co_await expression.
  auto edit = edit_to_restarting(rest, interaction);
  boost::system::error_code ignored;
  // Cancelling the wait sets `ignored` instead of throwing.
  auto expiry = bound.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  // The first to succeed cancels the other; an edit that throws leaves the wait to run out.
  co_await (std::move(edit) || std::move(expiry));
}

asio::awaitable<void> answer_while_stopping(discord::Rest& rest, const discord::Interaction& interaction) {
  try {
    std::string deferred(discord::deferred_response);
    auto answered = co_await rest.answer_interaction(interaction.id, interaction.token, std::move(deferred));
    // Without an accepted deferred answer there is no original response to edit.
    if (answered) co_await edit_to_restarting(rest, interaction);
  } catch (const boost::system::system_error& e) {
    // Cut as well, when the stop's time ran out first: nothing more can be said.
    if (e.code() != asio::error::operation_aborted) throw;
  }
}

bool goes_on_after_refusal(const discord::Error& refusal, const discord::Interaction& interaction,
                           std::chrono::system_clock::time_point now) {
  // Age counts from the id's creation, so a replay gains no time: with a 15-minute lifetime, an id
  // made at 12:00 passes at 12:14 and fails at 12:15.
  return refusal.description == discord::already_acknowledged &&
         now < discord::snowflake_time(interaction.id) + discord::interaction_token_lifetime;
}

}  // namespace corvane::handler
