// What a command tells its user when the process stops under it or before it began, and when a
// command cut in an earlier process, and given again by Discord's replay, goes on.
#pragma once

#include "discord/interaction.h"
#include "discord/model.h"
#include "discord/rest.h"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <exception>
#include <string_view>

namespace corvane::handler {

inline constexpr std::string_view restarting_answer = "The bot is restarting: try again in a minute";

// Whether `failure` is the cut's: operation_aborted, thrown by the step the handling awaited.
bool is_cut(const std::exception_ptr& failure);

// The stop cut the command's handling: its original response says that the bot is restarting.
// The edit goes within the cut's grace: it gives up when the grace is nearly over, so that the
// process can end. The caller sets the cut's cancellation aside first (a fresh cancellation
// state), or nothing can be awaited.
boost::asio::awaitable<void> answer_cut_command(discord::Rest& rest, const discord::Interaction& interaction);

// A command that came while the process stops: acknowledged as any command is (Discord's 3 s run
// whether or not the bot stops), then answered that the bot is restarting; nothing else is done.
boost::asio::awaitable<void> answer_while_stopping(discord::Rest& rest, const discord::Interaction& interaction);

// Whether a command whose deferred answer Discord refused goes on regardless: when it was
// refused as acknowledged already (the replay of a command that an earlier process took up) and
// its token still lasts, its follow-ups and the edit of its original response still reach the user.
bool goes_on_after_refusal(const discord::Error& refusal, const discord::Interaction& interaction,
                           std::chrono::system_clock::time_point now);

}  // namespace corvane::handler
