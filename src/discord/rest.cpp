#include "discord/rest.h"

#include "discord/api_version.h"
#include "discord/interaction.h"
#include "discord/rate_limit.h"
#include "discord/rest_internal.h"
#include "discord/tls.h"
#include "discord/wire.h"
#include "metrics/bot_metrics.h"
#include "net/authority.h"
#include "net/body_buffers.h"
#include "net/idle_pool.h"
#include "net/request_slots.h"
#include "net/resolve.h"
#include "text/utf8.h"
#include "runtime/spread.h"

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>

#include <atomic>
#include <array>
#include <mutex>
#include <vector>

namespace corvane::discord {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;
using Request = http::request<http::string_body>;

// A create-message body written as it lies: each file's multipart head, its bytes where the
// caller left them, and the tail, as one buffer sequence.
struct MultipartBody {
  struct value_type {
    MultipartFrames frames;
    std::vector<std::string> files;
  };

  static std::uint64_t size(const value_type& body) {
    std::uint64_t size = body.frames.tail.size();
    for (const auto& head : body.frames.heads) size += head.size();
    for (const auto& file : body.files) size += file.size();
    return size;
  }

  class writer {
   public:
    using const_buffers_type = std::vector<asio::const_buffer>;

    template <bool isRequest, class Fields>
    writer(const http::header<isRequest, Fields>&, const value_type& body) : body_(body) {}

    void init(error_code& ec) { ec = {}; }

    boost::optional<std::pair<const_buffers_type, bool>> get(error_code& ec) {
      ec = {};
      if (done_) return boost::none;
      done_ = true;
      const_buffers_type buffers;
      buffers.reserve(2 * body_.files.size() + 1);
      for (std::size_t i = 0; i < body_.files.size(); ++i) {
        buffers.push_back(asio::buffer(body_.frames.heads[i]));
        buffers.push_back(asio::buffer(body_.files[i]));
      }
      buffers.push_back(asio::buffer(body_.frames.tail));
      return {{std::move(buffers), false}};
    }

   private:
    const value_type& body_;
    bool done_ = false;
  };
};
using MultipartRequest = http::request<MultipartBody>;

// One peer: every connection goes to Discord's API host. Requests beyond the first 16 at once
// wait for one of them, and each of the 16 may keep its connection while idle.
constexpr std::size_t max_requests_at_once = 16;
// Interactions' first answers beside them, on connections of their own when the 16 are busy.
constexpr std::size_t max_first_answers_at_once = 4;
constexpr net::PoolLimits pool_limits{max_requests_at_once, max_requests_at_once, std::chrono::seconds(90)};
// 64 MiB, or 67108864 bytes: a larger body fails the read instead of filling the memory.
constexpr std::uint64_t max_answer_body = 64u << 20;
// Counts the repeats after the first sending, so 4 allows five sendings in all.
constexpr int max_rate_limited_repeats = 4;
// A post is repeated fewer times: each repeat is one more message the channel waits for.
constexpr int max_rate_limited_post_repeats = 3;

struct Answer {
  unsigned status = 0;
  RateLimitInfo limits;
  std::string body;
  bool repeated = false;  // the answer to a second copy, sent after the first one's answer was lost
};

// Headers are read first, then the JSON body of a 429 refines them. A usable "retry_after" in the
// body replaces the header's: with Retry-After 1 and 0.35 in the body, the wait is 0.35 s. The
// global flag is set when either source says so. A header that can't be parsed counts as absent.
RateLimitInfo read_limits(const http::fields& fields, unsigned status, std::string_view body) {
  RateLimitInfo info;
  auto header = [&](std::string_view name) -> std::optional<std::string_view> {
    auto it = fields.find(name);
    if (it == fields.end()) return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
  };
  if (auto v = header("X-RateLimit-Remaining")) {
    // The count goes through the parser for seconds, which also refuses negative and malformed
    // text; "4" becomes 4.0 and then 4.
    if (auto n = parse_seconds(*v)) info.remaining = static_cast<long>(*n);
  }
  if (auto v = header("X-RateLimit-Reset-After")) info.reset_after = parse_seconds(*v);
  if (auto v = header("X-RateLimit-Bucket")) info.bucket = std::string(*v);
  if (auto v = header("X-RateLimit-Global")) info.global = *v == "true";
  if (auto v = header("Retry-After")) info.retry_after = parse_seconds(*v);
  if (status == 429) {
    error_code ec;
    auto value = boost::json::parse(body, ec);
    // A body that is not JSON, or not an object, leaves what the headers said.
    if (const auto* object = ec ? nullptr : value.if_object()) {
      if (const auto* retry = object->if_contains("retry_after"); retry && retry->is_number()) {
        double seconds = retry->to_number<double>(ec);
        // Capped at one day, as parse_seconds does for headers, so that adding it to a clock time
        // can't overflow.
        if (!ec && seconds >= 0) info.retry_after = std::min(seconds, 86'400.0);
      }
      if (const auto* global = object->if_contains("global"); global && global->is_bool())
        info.global = info.global || global->get_bool();
    }
  }
  return info;
}

bool success(unsigned status) { return status >= 200 && status < 300; }

// Which of the client's requests this is, for the request counts.
metrics::RestRoute rest_route(http::verb method, std::string_view target) {
  if (target.ends_with("/gateway") || target.ends_with("/gateway/bot")) return metrics::RestRoute::gateway;
  if (target.ends_with("/commands")) return metrics::RestRoute::commands;
  if (target.ends_with("/callback")) return metrics::RestRoute::interaction_response;
  if (target.ends_with("/messages/@original")) return metrics::RestRoute::edit_response;
  if (target.find("/webhooks/") != std::string_view::npos) return metrics::RestRoute::followup;
  if (target.ends_with("/typing")) return metrics::RestRoute::typing;
  if (method == http::verb::get && target.find("/channels/") != std::string_view::npos) return metrics::RestRoute::channel;
  if (method == http::verb::patch) return metrics::RestRoute::edit_message;
  return metrics::RestRoute::create_message;
}

// Fills in a budget of this process when the caller gave none, so that the code below may use
// endpoint_.budget without a null check.
RestEndpoint with_budget(RestEndpoint endpoint) {
  if (!endpoint.budget) endpoint.budget = in_process_budget();
  return endpoint;
}

class DiscordRest final : public Rest {
 public:
  // Members are initialised in the order of their declaration, and the later ones read earlier
  // ones: the check reads credential_, and both authorities read endpoint_. Moving a declaration
  // would make them read unset members. The credential is checked once here, and requests ask for
  // the stored result before they are sent.
  DiscordRest(std::string credential, RestEndpoint endpoint)
      : credential_(std::move(credential)),
        credential_ok_(valid_header_value(credential_)),
        endpoint_(with_budget(std::move(endpoint))),
        host_header_(net::authority(endpoint_.host, endpoint_.port, 443)),
        peer_(net::authority(endpoint_.host, endpoint_.port, 0)) {}

  asio::awaitable<DiscordResult<unsigned>> broadcast_typing(Snowflake channel) override {
    if (!credential_ok_) co_return Error{std::string(invalid_header_value), {}};
    Request request = make_request(http::verb::post, channel_path(channel) + "/typing");
    // There is no body, so the length is stated as zero.
    request.content_length(0);
    // Named, not a braced temporary inside the co_await: g++ 12 misplaces those in the frame.
    const Route route{"POST /channels/{channel}/typing", std::to_string(channel)};
    auto answer = co_await limited(route, request, max_rate_limited_repeats);
    if (!answer) co_return Error{std::string(request_failed), {answer.error().message()}};
    // Any status is passed on as a value, even a refusal; an Error here means that no answer came.
    // The caller has to look at the status.
    co_return answer->status;
  }

  asio::awaitable<DiscordResult<Message>> edit_message(Snowflake channel, Snowflake message,
                                                       std::string json_body) override {
    if (!credential_ok_) co_return Error{std::string(invalid_header_value), {}};
    Request request = make_request(http::verb::patch,
                                   channel_path(channel) + "/messages/" + std::to_string(message));
    request.set(http::field::content_type, "application/json");
    request.body() = std::move(json_body);
    request.content_length(request.body().size());
    // The key keeps its placeholders, so all edits in one channel share a limit, whatever the
    // message. The channel id is the major parameter and keeps channels apart.
    const Route route{"PATCH /channels/{channel}/messages/{id}", std::to_string(channel)};
    auto answer = co_await limited(route, request, max_rate_limited_repeats);
    co_return to_message(answer);
  }

  asio::awaitable<DiscordResult<Message>> send_files(Snowflake channel, std::vector<AttachmentFile> files,
                                                     CreateMessage payload) override {
    const Route route{"POST /channels/{channel}/messages", std::to_string(channel)};
    // Named: g++ 12 mishandles temporaries built inside a co_await expression.
    std::string target = channel_path(channel) + "/messages";
    co_return co_await post_files(std::move(target), route, std::move(files), std::move(payload), Pacing::global);
  }

  asio::awaitable<DiscordResult<std::optional<ChannelEntry>>> get_channel(Snowflake channel) override {
    if (!credential_ok_) co_return Error{std::string(invalid_header_value), {}};
    Request request = make_request(http::verb::get, channel_path(channel));
    const Route route{"GET /channels/{channel}", std::to_string(channel)};
    auto answer = co_await limited(route, request, max_rate_limited_repeats);
    if (!answer) co_return Error{std::string(request_failed), {answer.error().message()}};
    std::optional<ChannelEntry> entry;
    if (success(answer->status)) {
      boost::system::error_code ec;
      const auto body = boost::json::parse(answer->body, ec);
      if (!ec) entry = decode_channel(body);
      if (entry && entry->id != channel) entry.reset();
    }
    co_return entry;
  }

  asio::awaitable<DiscordResult<std::string>> get_global_commands(Snowflake application) override {
    if (!credential_ok_) co_return Error{std::string(invalid_header_value), {}};
    Request request = make_request(http::verb::get, commands_path(application));
    const Route route{"GET /applications/{application}/commands", std::to_string(application)};
    auto answer = co_await limited(route, request, max_rate_limited_repeats);
    // An error here is a failure below HTTP, such as a lost connection. A refusal by Discord
    // arrives as an answer and is described from its body on the next line.
    if (!answer) co_return Error{std::string(request_failed), {answer.error().message()}};
    if (!success(answer->status)) co_return Error{describe_refusal(answer->body, answer->status == 429), {}};
    co_return DiscordResult<std::string>{boost::system::in_place_value, std::move(answer->body)};
  }

  asio::awaitable<DiscordResult<void>> overwrite_global_commands(Snowflake application,
                                                                 std::string json_array) override {
    if (!credential_ok_) co_return Error{std::string(invalid_header_value), {}};
    Request request = json_request(http::verb::put, commands_path(application), std::move(json_array));
    const Route route{"PUT /applications/{application}/commands", std::to_string(application)};
    auto answer = co_await limited(route, request, max_rate_limited_repeats);
    if (!answer) co_return Error{std::string(request_failed), {answer.error().message()}};
    if (!success(answer->status)) co_return Error{describe_refusal(answer->body, answer->status == 429), {}};
    co_return DiscordResult<void>{};
  }

  asio::awaitable<DiscordResult<void>> answer_interaction(Snowflake interaction, std::string token,
                                                          std::string json_body) override {
    if (!credential_ok_) co_return Error{std::string(invalid_header_value), {}};
    if (!valid_interaction_token(token)) co_return Error{std::string(invalid_token), {}};
    Request request = json_request(http::verb::post,
                                   api_prefix(version()) + "/interactions/" + std::to_string(interaction) + '/' +
                                       token + "/callback",
                                   std::move(json_body));
    const Route route{"POST /interactions/{interaction}/{token}/callback", std::to_string(interaction), false};
    // A callback whose answer was lost goes again: Discord's refusal of the copy as acknowledged
    // means the first one got through.
    auto answer = co_await limited(route, request, max_rate_limited_repeats, Pacing::first_answer, Repeat::harmless);
    if (!answer) co_return Error{std::string(request_failed), {answer.error().message()}};
    if (refused_as_acknowledged(answer->status, answer->body))
      co_return answer->repeated ? DiscordResult<void>{} : DiscordResult<void>{Error{std::string(already_acknowledged), {}}};
    if (!success(answer->status)) co_return Error{describe_refusal(answer->body, answer->status == 429), {}};
    co_return DiscordResult<void>{};
  }

  asio::awaitable<DiscordResult<Message>> send_followup(Snowflake application, std::string token,
                                                        std::vector<AttachmentFile> files,
                                                        CreateMessage payload) override {
    if (!valid_interaction_token(token)) co_return Error{std::string(invalid_token), {}};
    payload.nonce.clear();
    // Every answer to one interaction shares its webhook's bucket.
    const Route route{"POST /webhooks/{application}/{token}", webhook_major(application, token), false};
    std::string target = webhook_path(application, token);
    co_return co_await post_files(std::move(target), route, std::move(files), std::move(payload), Pacing::own);
  }

  asio::awaitable<DiscordResult<Message>> edit_original_response(Snowflake application, std::string token,
                                                                 std::string json_body) override {
    if (!credential_ok_) co_return Error{std::string(invalid_header_value), {}};
    if (!valid_interaction_token(token)) co_return Error{std::string(invalid_token), {}};
    Request request = json_request(http::verb::patch, webhook_path(application, token) + "/messages/@original",
                                   std::move(json_body));
    const Route route{"PATCH /webhooks/{application}/{token}/messages/@original", webhook_major(application, token),
                      false};
    auto answer = co_await limited(route, request, max_rate_limited_repeats, Pacing::own);
    co_return to_message(answer);
  }

  asio::awaitable<DiscordResult<std::string>> gateway_url() {
    auto answer = co_await gateway_answer("/gateway");
    if (!answer) co_return std::move(answer.error());
    error_code ec;
    auto value = boost::json::parse(answer->body, ec);
    // A parse error, a value that is no object and a missing member all end as a null url, so the
    // one test below covers them.
    const auto* object = ec ? nullptr : value.if_object();
    const auto* url = object ? object->if_contains("url") : nullptr;
    if (url == nullptr || !url->is_string())
      co_return Error{answer->where + " answered without a \"url\" member", {}};
    co_return DiscordResult<std::string>{boost::system::in_place_value, url->get_string()};
  }

  asio::awaitable<DiscordResult<GatewayBot>> gateway_bot() {
    auto answer = co_await gateway_answer("/gateway/bot");
    if (!answer) co_return std::move(answer.error());
    auto bot = decode_gateway_bot(answer->body);
    if (!bot) co_return Error{answer->where + " answered " + bot.error(), {}};
    co_return std::move(*bot);
  }

  // Relaxed order is enough because no other data is published along with the version. Each path
  // reads it when it is built, so a request built before a change keeps its old prefix, also when
  // it is repeated.
  ApiVersion version() const { return version_.load(std::memory_order_relaxed); }
  void use_version(ApiVersion version) { version_.store(version, std::memory_order_relaxed); }

 private:
  // A successful answer of a gateway request, and the request it answers ("GET https://...").
  struct GatewayAnswer {
    std::string where;
    std::string body;
  };

  // GET `suffix` ("/gateway", "/gateway/bot") under the version in use. Discord answers 400 for a
  // version it has switched off: then the whole client moves to 10 and asks there.
  asio::awaitable<DiscordResult<GatewayAnswer>> gateway_answer(std::string_view suffix) {
    if (!credential_ok_)
      co_return Error{"the bot token holds a control character, which no HTTP header value may hold", {}};
    std::string path = api_prefix(version()) + std::string(suffix);
    Request request = make_request(http::verb::get, path);
    auto answer = co_await exchange(request);
    if (answer && answer->status == 400 && version() == ApiVersion::v8) {
      use_version(ApiVersion::v10);
      path = api_prefix(ApiVersion::v10) + std::string(suffix);
      request.target(path);
      answer = co_await exchange(request);
    }
    std::string where = "GET https://" + host_header_ + path;
    if (!answer) co_return Error{where + " failed: " + answer.error().message(), {}};
    if (!success(answer->status)) {
      co_return Error{where + " answered " + std::to_string(answer->status) + ": " +
                          describe_refusal(answer->body),
                      {}, answer->status == 401 ? Error::Refused::token : Error::Refused::nothing};
    }
    co_return GatewayAnswer{std::move(where), std::move(answer->body)};
  }

  // Whether a request takes a turn in Discord's global budget (interactions' answers do not).
  // An interaction's first answer must also reach Discord within 3 s of the interaction, so it has
  // request slots of its own and never waits behind the posts that earlier handlings hold slots for.
  enum class Pacing { global, own, first_answer };
  // Whether a POST may go twice when its answer is lost: one that Discord acts on once however
  // often it comes (a post with a nonce, an interaction's callback), or one that goes again only
  // when none of it was sent. The client's other requests (reads, edits, overwrites) may go twice.
  enum class Repeat { harmless, unless_sent };

  std::string channel_path(Snowflake channel) const {
    return api_prefix(version()) + "/channels/" + std::to_string(channel);
  }
  std::string commands_path(Snowflake application) const {
    return api_prefix(version()) + "/applications/" + std::to_string(application) + "/commands";
  }
  std::string webhook_path(Snowflake application, const std::string& token) const {
    return api_prefix(version()) + "/webhooks/" + std::to_string(application) + '/' + token;
  }
  // The token is part of the major parameter, so limits are kept per interaction: application 7
  // with token abc gives "7/abc".
  static std::string webhook_major(Snowflake application, const std::string& token) {
    return std::to_string(application) + '/' + token;
  }

  Request json_request(http::verb method, std::string target, std::string json_body) const {
    Request request = make_request(method, std::move(target));
    request.set(http::field::content_type, "application/json");
    request.body() = std::move(json_body);
    // Set after the body is in place, because the length is taken from it.
    request.content_length(request.body().size());
    return request;
  }

  // A multipart post of the files and their payload to `target`: a message or a follow-up.
  asio::awaitable<DiscordResult<Message>> post_files(std::string target, Route route,
                                                     std::vector<AttachmentFile> files, CreateMessage payload,
                                                     Pacing pacing) {
    if (text::count_code_points(payload.content) > max_content_chars)
      co_return Error{std::string(message_too_large), {}};
    if (!credential_ok_) co_return Error{std::string(invalid_header_value), {}};
    std::string boundary = endpoint_.boundary ? endpoint_.boundary() : random_boundary();
    MultipartRequest request = make_request<MultipartBody>(http::verb::post, std::move(target));
    request.set(http::field::content_type, "multipart/form-data; boundary=" + boundary);
    request.set(http::field::accept, "*/*");
    request.body().frames = multipart_frames(boundary, files, payload, version());
    request.body().files.reserve(files.size());
    for (auto& file : files) request.body().files.push_back(std::move(file.data));
    request.content_length(MultipartBody::size(request.body()));
    // Discord creates one message for any number of posts with one nonce; without a nonce (a
    // follow-up), a post whose answer was lost is not sent again.
    const Repeat repeat = payload.nonce.empty() ? Repeat::unless_sent : Repeat::harmless;
    auto answer = co_await limited(route, request, max_rate_limited_post_repeats, pacing, repeat);
    // The files are sent: their buffers serve the next bodies.
    for (auto& file : request.body().files) net::body_buffers().give_back(std::move(file));
    co_return to_message(answer);
  }

  template <class Body = http::string_body>
  http::request<Body> make_request(http::verb method, std::string target) const {
    // Beast writes the HTTP version as a number: 11 is HTTP/1.1.
    http::request<Body> request{method, target, 11};
    request.set(http::field::host, host_header_);
    request.set(http::field::authorization, credential_);
    request.set(http::field::user_agent, user_agent);
    return request;
  }

  // Tells three failures apart: no answer, which keeps the transport error as its cause; a
  // refusal, described from its body; and a success whose body can't be read as a message. In the
  // last case Discord may already have carried out the request.
  static DiscordResult<Message> to_message(const boost::system::result<Answer>& answer) {
    if (!answer) return Error{std::string(request_failed), {answer.error().message()}};
    if (!success(answer->status)) return Error{describe_refusal(answer->body, answer->status == 429), {}};
    if (auto message = decode_message(answer->body)) return std::move(*message);
    return Error{std::string(request_failed), {"the answer is not a message object"}};
  }

  // Waits as the known limits of `route` ask, sends, learns from the answer, and repeats the
  // request after a 429 once the limit has passed, at most `max_repeats` times. A cancelled caller
  // stops waiting and sends nothing more.
  template <class Body>
  asio::awaitable<boost::system::result<Answer>> limited(const Route& route,
                                                         const http::request<Body>& request,
                                                         int max_repeats, Pacing pacing = Pacing::global,
                                                         Repeat repeat = Repeat::unless_sent) {
    const asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    asio::steady_timer timer{co_await asio::this_coro::executor};
    for (int attempt = 0;; ++attempt) {
      while (true) {
        // Checked before each slot is taken: a cancellation that came while nothing was awaited
        // reaches no timer.
        if (cancellation.cancelled() != asio::cancellation_type::none)
          co_return error_code(asio::error::operation_aborted);
        auto until = limiter_.acquire(route, RateLimiter::Clock::now());
        if (!until) break;
        timer.expires_at(*until);
        error_code ignored;
        const auto waited_from = RateLimiter::Clock::now();
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        metrics::bot().rate_limit_wait.add(RateLimiter::Clock::now() - waited_from);
      }
      auto answer = co_await exchange(request, pacing, repeat);
      if (!answer) co_return answer;
      limiter_.update(route, answer->status, answer->limits, RateLimiter::Clock::now());
      if (const auto pause = global_pause(answer->status, answer->limits)) endpoint_.budget->pause_all(*pause);
      if (answer->status != 429 || attempt == max_repeats) co_return answer;
    }
  }

  using ConnectionPtr = std::unique_ptr<net::Connection>;

  // A new connection on a strand of its own: resolved, connected and TLS set up within the
  // endpoint's timeout.
  asio::awaitable<boost::system::result<ConnectionPtr>> connect() {
    if (!endpoint_.tls) co_return asio::error::no_protocol_option;
    auto connection = std::make_unique<net::Connection>(own_strand(co_await asio::this_coro::executor));
    auto steps = set_up(*connection);  // named: g++ 12 and temporaries inside co_await
    const error_code ec = co_await on_strand(connection->strand(), std::move(steps));
    if (ec) co_return ec;
    co_return connection;
  }

  asio::awaitable<error_code> set_up(net::Connection& connection) {
    // One deadline covers all three steps: with a timeout of 10 s and 4 s spent resolving, 6 s
    // remain for connecting and TLS.
    const auto deadline = std::chrono::steady_clock::now() + endpoint_.timeout;
    auto endpoints = co_await net::resolve(endpoint_.host, endpoint_.port, deadline);
    if (!endpoints) co_return endpoints.error();
    error_code ec = co_await connection.connect(*endpoints, deadline);
    BOOST_ASSERT(connection.on_its_strand());
    if (ec) co_return ec;
    auto failed = co_await connection.start_tls(*endpoint_.tls, endpoint_.host, peer_, deadline);
    // A problem in setting TLS up has a text but is passed on as invalid_argument, since this
    // function can only return an error code.
    if (failed && !failed->setup_error.empty()) co_return asio::error::invalid_argument;
    if (failed) co_return failed->error;
    co_return error_code{};
  }

  // What one attempt of a request brought back.
  struct Attempt {
    error_code error;
    bool request_sent = false;  // some byte of it reached the socket
    // Set when any byte of the answer has arrived, even if the read then failed. It goes into the
    // decision whether the request may be sent again, as the server has then evidently begun to
    // answer it.
    bool answer_started = false;
    bool keep_alive = false;
    Answer answer;
  };

  // Sends `request` and reads its whole answer, within the endpoint's timeout. Runs on the
  // connection's strand.
  template <class Body>
  asio::awaitable<Attempt> send_and_read(net::Connection& connection, const http::request<Body>& request) {
    Attempt attempt;
    auto& stream = connection.tls();
    connection.tcp().expires_after(endpoint_.timeout);
    const std::uint64_t sent_before = stream.sent();
    co_await http::async_write(stream, request, asio::redirect_error(asio::use_awaitable, attempt.error));
    BOOST_ASSERT(connection.on_its_strand());
    attempt.request_sent = stream.sent() != sent_before;
    http::response_parser<http::string_body> parser;
    parser.body_limit(max_answer_body);
    if (!attempt.error)
      co_await http::async_read(stream, connection.buffer(), parser,
                                asio::redirect_error(asio::use_awaitable, attempt.error));
    BOOST_ASSERT(connection.on_its_strand());
    attempt.answer_started = parser.got_some() || connection.buffer().size() > 0;
    if (attempt.error) co_return attempt;
    connection.tcp().expires_never();
    auto& response = parser.get();
    attempt.keep_alive = net::reusable({parser.is_done(), response.keep_alive(), connection.unread_bytes()});
    attempt.answer.status = response.result_int();
    attempt.answer.limits = read_limits(response.base(), attempt.answer.status, response.body());
    if (attempt.answer.status == 429)
      metrics::bot().rate_limited[metrics::rate_limit_scope(response["X-RateLimit-Scope"], attempt.answer.limits.global)].add();
    attempt.answer.body = std::move(response.body());
    co_return attempt;
  }

  // One request and its whole answer, counted by route and status class.
  template <class Body>
  asio::awaitable<boost::system::result<Answer>> exchange(const http::request<Body>& request,
                                                          Pacing pacing = Pacing::global,
                                                          Repeat repeat = Repeat::unless_sent) {
    auto answer = co_await exchange_uncounted(request, pacing, repeat);
    metrics::bot().count_rest(rest_route(request.method(), request.target()), answer ? answer->status : 0);
    co_return answer;
  }

  // One request and its whole answer, in one of the request slots, on a pooled connection. A pooled
  // connection that the server closed meanwhile fails before any answer arrives; such a request is
  // sent once more on a fresh connection (net/reuse.h), a POST only as `repeat` allows.
  template <class Body>
  asio::awaitable<boost::system::result<Answer>> exchange_uncounted(const http::request<Body>& request,
                                                                    Pacing pacing, Repeat repeat) {
    const bool repeatable = request.method() != http::verb::post || repeat == Repeat::harmless;
    const auto slot = co_await (pacing == Pacing::first_answer ? first_answer_slots_ : slots_).acquire();
    if (!slot) co_return error_code(asio::error::operation_aborted);
    for (bool retried = false;;) {
      const auto here = co_await asio::this_coro::executor;
      ConnectionPtr connection =
          retried ? nullptr : pool_.take(0, std::chrono::steady_clock::now(), [](net::Connection& c) { return c.quiet(); });
      // Its steps then run on this thread (a connection that cannot move is closed: a fresh one).
      if (connection && !connection->move_to(here)) connection.reset();
      const bool reused = connection != nullptr;
      if (!connection) {
        auto connected = co_await connect();
        if (!connected) co_return connected.error();
        connection = std::move(*connected);
      }
      // The turn is taken with the connection ready, so that the request goes at once.
      error_code cancelled;
      if (pacing == Pacing::global) {
        const auto waited_from = RateLimiter::Clock::now();
        cancelled = co_await endpoint_.budget->take_turn();
        metrics::bot().rate_limit_wait.add(RateLimiter::Clock::now() - waited_from);
      }
      if (cancelled) {
        pool_.put(0, std::move(connection), std::chrono::steady_clock::now());  // nothing was sent on it
        co_return cancelled;
      }
      auto steps = send_and_read(*connection, request);
      Attempt cancelled_attempt{asio::error::operation_aborted};
      Attempt attempt = co_await on_strand(connection->strand(), std::move(steps), std::move(cancelled_attempt));
      if (attempt.error) {
        if (net::retry_on_fresh_connection({.reused = reused,
                                            .answer_started = attempt.answer_started,
                                            .retried = retried,
                                            .error = attempt.error,
                                            .request_sent = attempt.request_sent,
                                            .repeatable = repeatable})) {
          retried = true;
          continue;
        }
        co_return attempt.error;
      }
      if (attempt.keep_alive) {
        connection->release_room();
        pool_.put(0, std::move(connection), std::chrono::steady_clock::now());
      }
      attempt.answer.repeated = retried;
      co_return std::move(attempt.answer);
    }
  }

  std::string credential_;
  bool credential_ok_;
  // Atomic because requests on several threads may read it while one of them moves the client to
  // v10.
  std::atomic<ApiVersion> version_{ApiVersion::v8};
  RestEndpoint endpoint_;
  std::string host_header_;
  std::string peer_;  // the TLS session key
  RateLimiter limiter_;
  // Every connection goes to the one endpoint: the key is a constant.
  net::IdlePool<int, net::Connection> pool_{pool_limits};
  net::RequestSlots slots_{max_requests_at_once};
  net::RequestSlots first_answer_slots_{max_first_answers_at_once};
};

}  // namespace

std::shared_ptr<Rest> make_rest(std::string credential, RestEndpoint endpoint) {
  return std::make_shared<DiscordRest>(std::move(credential), std::move(endpoint));
}

asio::awaitable<DiscordResult<std::string>> get_gateway_url(const std::shared_ptr<Rest>& rest) {
  // The gateway requests are not part of the Rest interface, so the concrete client is needed. A
  // null handle or another implementation gives an Error. The handle is taken by reference, so the
  // caller must keep it alive until the coroutine has finished.
  auto* discord = dynamic_cast<DiscordRest*>(rest.get());
  if (discord == nullptr) co_return Error{"not a REST handle of this client", {}};
  co_return co_await discord->gateway_url();
}

asio::awaitable<DiscordResult<GatewayBot>> get_gateway_bot(const std::shared_ptr<Rest>& rest) {
  auto* discord = dynamic_cast<DiscordRest*>(rest.get());
  if (discord == nullptr) co_return Error{"not a REST handle of this client", {}};
  co_return co_await discord->gateway_bot();
}

ApiVersion api_version(const Rest& rest) {
  const auto* discord = dynamic_cast<const DiscordRest*>(&rest);
  // Another implementation of Rest has no version to ask, so the one this client starts with is
  // reported.
  return discord ? discord->version() : ApiVersion::v8;
}

void move_to_api_v10(Rest& rest) {
  // Affects paths built from now on, for everyone who shares this client. For another
  // implementation it does nothing.
  if (auto* discord = dynamic_cast<DiscordRest*>(&rest)) discord->use_version(ApiVersion::v10);
}

}  // namespace corvane::discord
