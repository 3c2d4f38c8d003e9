// Discord's REST API (version 8, or 10 once Discord refuses 8): the shared, thread-safe handle
// through which every handling talks to Discord.
#pragma once

#include "discord/channels.h"
#include "discord/global_budget.h"
#include "discord/model.h"

#include <boost/asio/awaitable.hpp>
#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace corvane::net {
class TlsClient;
}

namespace corvane::discord {

template <class T>
using DiscordResult = boost::system::result<T, Error>;

// What DiscordResult::value() throws when it holds an error.
[[noreturn]] void throw_exception_from_error(const Error& error, const boost::source_location& location);

// Where the REST API lives; tests point it at a local fake.
struct RestEndpoint {
  std::string host = "discord.com";
  std::uint16_t port = 443;
  std::chrono::milliseconds timeout{30'000};  // connect, handshake and whole exchange
  // The multipart boundary of each create-message request; random when empty.
  std::function<std::string()> boundary;
  // Discord's TLS client context and sessions (discord/tls.h), made at start-up; shared with
  // the gateway. Without it every request fails.
  std::shared_ptr<net::TlsClient> tls;
  // Discord's global limit, which every request waits for, retries included. Null: this
  // process's own, at the default rate.
  std::shared_ptr<GlobalBudget> budget;
};

// Every request waits for its turn in the global budget (RestEndpoint::budget). Rate-limited
// requests also wait before sending while their bucket or the global limit of a 429 is spent, and
// repeat a request that Discord answered with 429 once its retry_after has passed. A terminal
// cancellation of the calling task ends such a wait at once, and the request fails unsent.
class Rest {
 public:
  virtual ~Rest() = default;

  // POST /channels/{id}/typing; yields the answer's status code. Rate-limited.
  virtual boost::asio::awaitable<DiscordResult<unsigned>> broadcast_typing(Snowflake channel) = 0;
  // PATCH /channels/{id}/messages/{id} with a JSON body; yields the updated message. Rate-limited.
  virtual boost::asio::awaitable<DiscordResult<Message>> edit_message(Snowflake channel,
                                                                      Snowflake message,
                                                                      std::string json_body) = 0;
  // POST /channels/{id}/messages as multipart with the files (up to Discord's 10; none: the text
  // alone). Rate-limited; a 429 is waited out and the post repeated at most 3 times. Fails with
  // "Message too large." above 2000 characters of content.
  virtual boost::asio::awaitable<DiscordResult<Message>> send_files(Snowflake channel,
                                                                    std::vector<AttachmentFile> files,
                                                                    CreateMessage payload) = 0;
  boost::asio::awaitable<DiscordResult<Message>> send_files(Snowflake channel, AttachmentFile file,
                                                            CreateMessage payload) {
    std::vector<AttachmentFile> files;
    files.push_back(std::move(file));
    return send_files(channel, std::move(files), std::move(payload));
  }

  // GET /channels/{id}: the channel's kind, age-restricted flag and parent. Nothing when Discord
  // answered but refused (the bot cannot see the channel, say) or sent no channel object; an
  // error when no answer came. Rate-limited. This one has a body here, so that a client that
  // never looks channels up need not offer it: it fails unsent.
  virtual boost::asio::awaitable<DiscordResult<std::optional<ChannelEntry>>> get_channel(Snowflake channel);

  // GET /applications/{id}/commands: the global commands, as Discord's JSON array. Rate-limited.
  virtual boost::asio::awaitable<DiscordResult<std::string>> get_global_commands(Snowflake application) = 0;
  // PUT /applications/{id}/commands: replaces the whole set with the JSON array. Rate-limited.
  virtual boost::asio::awaitable<DiscordResult<void>> overwrite_global_commands(Snowflake application,
                                                                                std::string json_array) = 0;

  // The requests that answer an interaction, by its token (checked with valid_interaction_token;
  // another fails unsent). Discord's global limit does not cover them: they skip the global
  // budget, and keep to their own buckets.
  //
  // POST /interactions/{id}/{token}/callback with a JSON body. Rate-limited. Refused because the
  // interaction is acknowledged already: the error's description is `already_acknowledged`.
  virtual boost::asio::awaitable<DiscordResult<void>> answer_interaction(Snowflake interaction, std::string token,
                                                                         std::string json_body) = 0;
  // POST /webhooks/{application}/{token}: a follow-up message with the files, as send_files makes
  // a post (the same parts, the same limits), but without a nonce, which a webhook does not take.
  virtual boost::asio::awaitable<DiscordResult<Message>> send_followup(Snowflake application, std::string token,
                                                                       std::vector<AttachmentFile> files,
                                                                       CreateMessage payload) = 0;
  boost::asio::awaitable<DiscordResult<Message>> send_followup(Snowflake application, std::string token,
                                                               AttachmentFile file, CreateMessage payload) {
    std::vector<AttachmentFile> files;
    files.push_back(std::move(file));
    return send_followup(application, std::move(token), std::move(files), std::move(payload));
  }
  // PATCH /webhooks/{application}/{token}/messages/@original with a JSON body. Rate-limited.
  virtual boost::asio::awaitable<DiscordResult<Message>> edit_original_response(Snowflake application,
                                                                                std::string token,
                                                                                std::string json_body) = 0;
};

// The real REST client for `credential` (already in token form: "Bot ...").
std::shared_ptr<Rest> make_rest(std::string credential, RestEndpoint endpoint = {});

// The credential for a command-line token: Unicode white space trimmed at both ends, "Bot " put in
// front unless it is there already.
std::string token_form(std::string_view token);

// The bot's user id, which a token's first part holds in base64 (with "Bot " in front or not);
// nothing for a token of another shape.
std::optional<Snowflake> bot_user_id(std::string_view token);

}  // namespace corvane::discord
