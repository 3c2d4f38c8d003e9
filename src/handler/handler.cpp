#include "handler/handler.h"

#include "discord/gateway_session.h"
#include "discord/typing.h"
#include "fetch/fetch_client.h"
#include "handler/command_stop.h"
#include "handler/commands.h"
#include "handler/age_gate.h"
#include "handler/early_end_report.h"
#include "handler/link_scan.h"
#include "handler/notices.h"
#include "handler/request_place.h"
#include "handler/site.h"
#include "logging/log.h"
#include "metrics/bot_metrics.h"
#include "page/page_extraction.h"
#include "repost/animation.h"
#include "repost/repost.h"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace corvane {
namespace {

using handler::EarlyEnd;

// The link pattern, fixed for the process: made once, by the first message.
const handler::LinkPattern* link_pattern() {
  static const auto pattern = handler::LinkPattern::compile();
  return pattern.get();
}

// Asks Discord to hide the message's link previews; on success the returned message replaces ours.
boost::asio::awaitable<void> suppress_embeds(discord::Rest& rest, discord::Message& message) {
  // Named: g++ 12 mishandles temporaries built inside a co_await expression.
  std::string suppress_embeds_body = R"({"flags":4})";
  auto edited = co_await rest.edit_message(message.channel_id, message.id, std::move(suppress_embeds_body));
  if (edited)
    message = std::move(*edited);
  else
    logging::warn("Failed to remove embeds: {}", edited.error().description);
}

// Gives the claim on a request message back on every way out of its handling: released when the
// stop cut the handling, so that the process that receives the message again handles it;
// finished otherwise, ended early included, so that no process starts it again.
struct ClaimEnd {
  discord::MessageClaims& claims;
  discord::Snowflake message;
  boost::asio::cancellation_state cancellation;

  ~ClaimEnd() {
    if (cancellation.cancelled() != boost::asio::cancellation_type::none)
      claims.released(message);
    else
      claims.finished(message);
  }
};

// Where a step's failure ends the handling of the whole message.
template <class Failure>
EarlyEnd early_end(Failure failed) {
  return EarlyEnd{std::move(failed.place), std::move(failed.error)};
}

// What a request came to.
struct Tally {
  std::size_t links = 0;   // the artwork links found
  std::size_t images = 0;  // the files of the posts Discord took
  // The links that showed nothing, or less than their work, and why.
  std::vector<handler::LinkNotice> notices;
  // How the handling ended early, and where, if it did.
  std::optional<EarlyEnd> early_end;
  std::optional<handler::StoppedAt> stopped;

  void notice(std::string_view link, handler::Reason reason, std::string detail = {}) {
    // One line per link: its first reason.
    if (!notices.empty() && notices.back().link == link) return;
    notices.push_back({std::string(link), reason, std::move(detail)});
  }
  void end_early(EarlyEnd end, handler::StoppedAt at) {
    early_end = std::move(end);
    stopped = std::move(at);
  }
};

handler::Reason skip_reason(page::SkipReason reason) {
  switch (reason) {
    case page::SkipReason::logged_in_only: return handler::Reason::logged_in_only;
    case page::SkipReason::refused: return handler::Reason::pixiv_refused;
    case page::SkipReason::not_found: break;
  }
  return handler::Reason::not_found;
}

// What one request may post: how many pages of a work, which image, up to which size.
struct PostLimits {
  unsigned pages = 1;
  repost::ImageRules images;
  // Whether a post says how many pages it left out: only where pages are posted at all, so that
  // one page a work stays today's post.
  bool name_left_out = false;
  repost::AnimationFormat animations = repost::AnimationFormat::still;
};

// Whether works for adults may be posted where a request came from: found out once, when its first
// such work comes, so that a request of all-ages works asks nothing.
class AdultsGate {
 public:
  AdultsGate(discord::Channels& channels, discord::Rest& rest, discord::Snowflake channel,
             std::optional<discord::ChannelState> given)
      : channels_(channels), rest_(rest), channel_(channel), given_(given) {}

  boost::asio::awaitable<bool> opens() {
    if (!opens_) {
      const handler::Place place = co_await handler::request_place(channels_, rest_, channel_, given_);
      opens_ = handler::age_restricted(place);
    }
    co_return *opens_;
  }

 private:
  discord::Channels& channels_;
  discord::Rest& rest_;
  discord::Snowflake channel_;
  std::optional<discord::ChannelState> given_;
  std::optional<bool> opens_;
};

// Posts one work: an animation as one WebP when the limits ask for it and it can be made, else its
// pages.
boost::asio::awaitable<boost::system::result<repost::WorkPosted, repost::RepostFailure>> post_entry(
    fetch::FetchClient& client, repost::PostTarget& target, repost::Work work, const record::Illust& illust,
    const PostLimits& limits, page::SitePause& site_pause) {
  if (limits.animations == repost::AnimationFormat::webp && illust.illust_type == page::ugoira_illust_type) {
    auto animated = co_await repost::post_animation(client, site_pause, SITE_ORIGIN, target, work, illust,
                                                    limits.images.upload_limit);
    if (!animated) co_return animated.error();
    if (*animated) co_return std::move(**animated);
  }
  work.pages = co_await page::list_pages(illust, limits.pages, SITE_ORIGIN, work.names.link, client, site_pause);
  if (limits.name_left_out) work.left_out = illust.page_count - std::min<std::uint64_t>(illust.page_count, work.pages.size());
  co_return co_await repost::post_work(client, target, std::move(work), limits.images);
}

// The links of one request, from the page fetch to the last post, posted to `target`. The
// origin's channel and message name the posts (their nonces).
boost::asio::awaitable<Tally> expand_links(repost::PostTarget& target, const discord::Message& message,
                                           const Handler::Transport& transport, page::SitePause& site_pause,
                                           PostLimits limits, const std::shared_ptr<fetch::Credential>& pixiv_session,
                                           AdultsGate& adults) {
  Tally tally;
  const handler::StoppedAt before_links{};
  const handler::LinkPattern* pattern = link_pattern();
  if (!pattern) {
    tally.end_early(EarlyEnd{"setting up", "the link pattern does not compile"}, before_links);
    co_return tally;
  }

  fetch::HeaderMap headers;
  if (auto inserted = headers.insert("referer", std::string(SITE_ORIGIN) + "/"); !inserted) {
    tally.end_early(EarlyEnd{"setting up", inserted.error()}, before_links);
    co_return tally;
  }
  if (!transport) {
    tally.end_early(EarlyEnd{"setting up", transport.error().to_string()}, before_links);
    co_return tally;
  }
  auto client = fetch::FetchClient::create(*transport, headers, {}, pixiv_session);
  if (!client) {
    tally.end_early(EarlyEnd{"setting up", client.error().to_string()}, before_links);
    co_return tally;
  }

  static const auto selector = page::Selector::parse("#meta-preload-data");
  if (!selector) {
    tally.end_early(EarlyEnd{"setting up", "the preload selector does not parse"}, before_links);
    co_return tally;
  }

  auto& counted = metrics::bot().links;
  using metrics::LinkOutcome;
  const std::vector<handler::FoundLink> links = pattern->links_in(message.content);
  tally.links = links.size();
  for (std::size_t index = 0; index < links.size(); ++index) {
    const std::string_view link = links[index].link;
    const handler::StoppedAt here{std::string(link), index + 1 < links.size()};
    page::PageOutcome outcome = co_await page::extract_page(link, SITE_ORIGIN, *client, *selector, site_pause);
    if (auto* failed = std::get_if<page::PageFailure>(&outcome)) {
      counted[LinkOutcome::failed].add();
      tally.end_early(early_end(std::move(*failed)), here);
      co_return tally;
    }
    auto* entries = std::get_if<page::PageEntries>(&outcome);
    if (!entries) {  // skipped; the warn line is written
      counted[LinkOutcome::skipped].add();
      tally.notice(link, skip_reason(std::get<page::Skipped>(outcome).reason));
      continue;
    }
    bool withheld = false;
    for (const auto& [key, value] : entries->illust()) {
      auto illust = page::convert_entry(key, value);
      if (!illust) {
        counted[LinkOutcome::failed].add();
        tally.end_early(early_end(std::move(illust.error())), here);
        co_return tally;
      }
      if (illust->for_adults) {
        const bool allowed = co_await adults.opens();
        if (!allowed) {  // nothing of it is downloaded: no page list, no frames
          logging::warn("Artwork {} is {}: {}", key, handler::adults_only_reason, link);
          tally.notice(link, handler::Reason::adults_only);
          withheld = true;
          continue;
        }
      }
      repost::Work work{{message.channel_id, message.id, index}, {key, link, links[index].spoiler}, {}, 0};
      auto posted = co_await post_entry(*client, target, std::move(work), *illust, limits, site_pause);
      if (!posted) {
        counted[LinkOutcome::failed].add();
        tally.notice(link, handler::Reason::download_failed);
        tally.end_early(early_end(std::move(posted.error())), here);
        co_return tally;
      }
      tally.images += posted->images;
      if (posted->refused) tally.notice(link, handler::Reason::discord_refused, *posted->refused);
      if (posted->too_large) tally.notice(link, handler::Reason::too_large);
    }
    counted[withheld ? LinkOutcome::skipped : LinkOutcome::posted].add();
  }
  co_return tally;
}

// Whether an interaction is one of the bot's commands.
bool is_command(const discord::Interaction& interaction) {
  using discord::CommandType;
  return (interaction.command_type == CommandType::message && interaction.command == handler::message_command_name) ||
         (interaction.command_type == CommandType::chat_input && interaction.command == handler::slash_command_name);
}

// The ".p" text of a command: the target message's content, or the `links` option.
std::string command_content(const discord::Interaction& interaction) {
  if (interaction.target) return interaction.target->content;
  return std::string(interaction.option(handler::links_option_name).value_or(""));
}

// A command's road: the target's previews, then the links, posted as follow-ups.
boost::asio::awaitable<Tally> command_road(discord::Rest& rest, const discord::Interaction& interaction,
                                           const discord::Message& request, const Handler::Transport& transport,
                                           page::SitePause& site_pause, PostLimits limits,
                                           const std::shared_ptr<fetch::Credential>& pixiv_session, AdultsGate& adults) {
  // The target's previews go as a ".p" message's do, where the bot may edit others' messages.
  if (interaction.target &&
      (!interaction.app_permissions || (*interaction.app_permissions & discord::manage_messages_permission))) {
    discord::Message target = *interaction.target;
    co_await suppress_embeds(rest, target);
  }
  repost::FollowUps posts{rest, interaction.application_id, interaction.token};
  co_return co_await expand_links(posts, request, transport, site_pause, limits, pixiv_session, adults);
}

// The reply to a request message whose links showed nothing, through the budget like any post.
boost::asio::awaitable<void> post_notice(discord::Rest& rest, const discord::Message& message, const Tally& tally) {
  std::string text = handler::notice_text(tally.notices, tally.stopped);
  if (text.empty()) co_return;
  discord::CreateMessage reply{std::move(text), false, handler::notice_nonce(message.id), message.id};
  auto sent = co_await rest.send_files(message.channel_id, std::vector<discord::AttachmentFile>{}, std::move(reply));
  if (sent)
    logging::info("Sent the notice to message {}", message.id);
  else
    logging::warn("Failed to send the notice to message {}:{}", message.id, sent.error().description);
}

}  // namespace

boost::asio::awaitable<void> Handler::message(discord::Context context, discord::Message message) {
  // A message that holds no artwork link is no request, whatever its first word: it gets no
  // typing, no edit and no line.
  const handler::LinkPattern* pattern = link_pattern();
  if (pattern ? !pattern->is_request(message.content) : !handler::starts_with_trigger(message.content)) co_return;
  // Another process of the bot has the message, or had it to its end: nothing to do or say.
  if (!co_await claims_->claim(message.id)) co_return;
  const boost::asio::cancellation_state cancellation = co_await boost::asio::this_coro::cancellation_state;
  const ClaimEnd claim_end{*claims_, message.id, cancellation};
  metrics::HandlingTimer handling;

  auto typing = discord::Typing::start(co_await boost::asio::this_coro::executor, context.rest,
                                       message.channel_id);
  std::optional<EarlyEnd> early_end;
  try {
    co_await suppress_embeds(*context.rest, message);
    repost::ChannelPosts posts{*context.rest, message.channel_id};
    const PostLimits limits{requests_.pages, {requests_.image_size, repost::default_upload_limit}, requests_.pages > 1,
                            requests_.animations};
    AdultsGate adults{*channels_, *context.rest, message.channel_id, std::nullopt};
    Tally tally = co_await expand_links(posts, message, transport_, site_pause_, limits, pixiv_session_, adults);
    // A handling cut by the stop says nothing more: the next process handles the message again.
    if (requests_.notices && cancellation.cancelled() == boost::asio::cancellation_type::none)
      co_await post_notice(*context.rest, message, tally);
    if (!tally.early_end)
      co_await suppress_embeds(*context.rest, message);
    else
      early_end = std::move(tally.early_end);
  } catch (const boost::system::system_error& e) {
    // The process is stopping and the stop timeout passed: the client cut the handling (a
    // cancellation of its task), and the step awaited next threw. A step that was under way
    // may have ended early with its own error before.
    if (e.code() != boost::asio::error::operation_aborted) throw;
    early_end = EarlyEnd{"stopping", "the stop timeout passed"};
  }
  if (early_end) {
    typing.stop();
    handler::report_early_end(message, *early_end);
    handling.finish(metrics::MessageOutcome::ended_early);
  } else {
    handling.finish(metrics::MessageOutcome::done);
  }
}

boost::asio::awaitable<void> Handler::ready(discord::Context context, discord::ReadyInfo ready) {
  // Without the commands, ".p" is all there is. Said once a process, and only when READY's flags
  // show Message Content withheld.
  if (!commands_.enabled) {
    if (ready.application_flags && !discord::message_content_granted(*ready.application_flags) &&
        !content_warned_.exchange(true))
      logging::warn("{}", discord::message_content_missing);
    co_return;
  }
  // Once a process: a new session after a lost one finds the commands in place.
  if (registered_.exchange(true)) co_return;
  if (handler::commands_only(true, ready.version, ready.intents))
    logging::info("Commands only: the bot does not ask for the Message Content intent, so \".p\" messages cannot be read");
  if (ready.application_id == 0) {
    logging::warn("Could not register the commands: READY named no application");
    co_return;
  }
  auto held = co_await context.rest->get_global_commands(ready.application_id);
  if (!held) {
    logging::warn("Could not register the commands: {}", held.error().description);
    co_return;
  }
  const auto wanted = handler::wanted_commands(requests_.pages);
  if (auto decoded = discord::decode_commands(*held); decoded && discord::same_commands(wanted, *decoded)) {
    logging::info("The commands \"{}\" and /{} are registered already", handler::message_command_name,
                  handler::slash_command_name);
    co_return;
  }
  std::string overwrite = discord::commands_json(wanted);
  auto overwritten = co_await context.rest->overwrite_global_commands(ready.application_id, std::move(overwrite));
  if (overwritten)
    logging::info("Registered the commands \"{}\" and /{}", handler::message_command_name, handler::slash_command_name);
  else
    logging::warn("Could not register the commands: {}", overwritten.error().description);
}

boost::asio::awaitable<void> Handler::interaction(discord::Context context, discord::Interaction interaction) {
  if (!commands_.enabled || !is_command(interaction)) co_return;
  // Came during the stop: the user is told to ask again, and the next process is there for it.
  if (context.stopping) {
    co_await handler::answer_while_stopping(*context.rest, interaction);
    co_return;
  }
  metrics::HandlingTimer handling{metrics::bot(), &metrics::BotMetrics::commands_handled};
  auto& rest = *context.rest;
  // What the early-end line names: the target message, or the command itself.
  discord::Message request{interaction.target ? interaction.target->id : interaction.id, interaction.channel_id,
                           command_content(interaction)};
  // The token's time counts from the command's arrival.
  boost::asio::steady_timer time_limit{co_await boost::asio::this_coro::executor, commands_.time_limit};
  std::optional<EarlyEnd> early_end;
  bool cut = false;  // by the stop
  try {
    // First of all: Discord gives the bot 3 seconds to acknowledge the command.
    std::string deferred(discord::deferred_response);
    auto answered = co_await rest.answer_interaction(interaction.id, interaction.token, std::move(deferred));
    if (!answered && !handler::goes_on_after_refusal(answered.error(), interaction, std::chrono::system_clock::now())) {
      early_end = EarlyEnd{"answering the command", answered.error().description};
    } else {
      using namespace boost::asio::experimental::awaitable_operators;
      // Named: g++ 12 mishandles temporaries built inside a co_await expression.
      PostLimits limits{requests_.pages, {requests_.image_size, repost::default_upload_limit}, requests_.pages > 1,
                        requests_.animations};
      if (const auto asked = interaction.integer(handler::pages_option_name))
        limits.pages = static_cast<unsigned>(std::clamp<std::int64_t>(*asked, 1, requests_.pages));
      if (interaction.attachment_size_limit) limits.images.upload_limit = *interaction.attachment_size_limit;
      // The place is the channel the interaction names, as Discord described it.
      std::optional<discord::ChannelState> given;
      if (interaction.channel) given = interaction.channel->state;
      AdultsGate adults{*channels_, rest, interaction.channel_id, given};
      auto road = command_road(rest, interaction, request, transport_, site_pause_, limits, pixiv_session_, adults);
      auto expiry = time_limit.async_wait(boost::asio::use_awaitable);
      auto outcome = co_await (std::move(road) || std::move(expiry));
      std::string answer;
      if (outcome.index() == 1) {
        early_end = EarlyEnd{"handling the command", "its time ran out (an interaction's token lasts 15 minutes)"};
        answer = "Stopped: the time to answer ran out.";
      } else if (auto& tally = std::get<0>(outcome); tally.early_end) {
        early_end = std::move(tally.early_end);
        answer = "Stopped while " + early_end->place + '.';
        if (requests_.notices) answer = handler::with_notices(std::move(answer), tally.notices, tally.stopped);
      } else {
        answer = tally.links == 0 ? std::string(handler::no_links_answer) : handler::summary(tally.images, tally.links);
        if (requests_.notices) answer = handler::with_notices(std::move(answer), tally.notices, std::nullopt);
      }
      std::string edit = discord::response_edit(answer);
      auto edited = co_await rest.edit_original_response(interaction.application_id, interaction.token, std::move(edit));
      if (!edited && !early_end) early_end = EarlyEnd{"editing the answer", edited.error().description};
    }
  } catch (const boost::system::system_error& e) {
    if (e.code() != boost::asio::error::operation_aborted) throw;
    cut = true;
  } catch (const boost::asio::multiple_exceptions& e) {
    // The cut ended both the road and the wait for the time limit.
    if (!handler::is_cut(e.first_exception())) throw;
    cut = true;
  }
  if (cut) {
    early_end = EarlyEnd{"stopping", "the stop timeout passed"};
    // The cut cancels the whole task for good: the user is told on a fresh cancellation state.
    co_await boost::asio::this_coro::reset_cancellation_state();
    co_await handler::answer_cut_command(rest, interaction);
  }
  if (early_end) {
    handler::report_early_end(request, *early_end);
    handling.finish(metrics::MessageOutcome::ended_early);
  } else {
    handling.finish(metrics::MessageOutcome::done);
  }
}

}  // namespace corvane
