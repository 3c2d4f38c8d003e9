// A fake Discord for tests: REST and gateway on one TLS port, scripted from the test (or from
// the fake_discord program's commands), recording every request and every gateway frame.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct FakeDiscordOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port
  std::string cert_file;   // server certificate and key (PEM)
  std::string key_file;
  std::string gateway_url;  // what GET /api/v{8,10}/gateway names; empty: wss://address:port
  std::string resume_gateway_url;  // what READY names for resuming; empty: no such member
  std::chrono::milliseconds heartbeat_interval{41'250};
  bool auto_ready = true;   // answer identify with READY and resume with RESUMED
  bool send_hello = true;   // greet each gateway connection with Hello
  // API version 8 switched off: REST requests under /api/v8/ answer 400, or the gateway closes
  // a "?v=8" connection with 4012 when it identifies or resumes.
  bool refuse_v8_rest = false;
  bool refuse_v8_gateway = false;
  // GET /api/v{8,10}/gateway/bot: the shard count Discord recommends, and the session start
  // limit, whose `remaining` goes down with each identify answered with READY.
  unsigned recommended_shards = 1;
  unsigned session_starts_total = 1000;
  unsigned session_starts_remaining = 1000;
  std::chrono::milliseconds session_starts_reset_after{86'400'000};
  unsigned max_concurrency = 1;
  // An identify sooner than this after the last one answered in its bucket (shard %
  // max_concurrency) gets an invalid session (op 9, false), as Discord does; zero: any spacing.
  std::chrono::milliseconds identify_spacing{0};
  // Nonzero: an identify for another shard count is closed with 4011 (sharding required). An
  // identify for a shard beyond its count is closed with 4010 (invalid shard).
  unsigned expected_shard_count = 0;
  // READY's application flags: by default Message Content granted, as the portal's switch does
  // for a bot in fewer than 100 servers.
  std::uint64_t application_flags = std::uint64_t{1} << 19;
  std::string record_file;  // when set, every request and frame is appended as a JSON line
};

// A fake on `address`:443 that speaks TLS as discord.com and gateway.discord.gg with the
// certificate in `cert_file` (which names those hosts), as the bot meets Discord in a private
// network whose hosts file points them at `address`.
FakeDiscordOptions on_discords_hosts(std::string address, std::string cert_file, std::string key_file);

struct DiscordRequest {
  std::string method;
  std::string target;
  Headers headers;  // as received, in order
  std::string body;
  std::chrono::steady_clock::time_point at;  // when its head had arrived

  // The first value of a header (case-insensitive name); empty when absent.
  std::string header(std::string_view name) const;
};

// A text frame the bot sent on the gateway.
struct GatewayFrame {
  int connection = 0;  // 1 for the first gateway connection, and so on
  std::string text;
  std::chrono::steady_clock::time_point at;
  // The shard an identify names; for other frames, the shard its connection identified or
  // resumed as, and -1 before.
  int shard = -1;

  long long op() const;  // -1 when the frame has no integer "op"
};

struct RestAnswer {
  unsigned status = 200;
  std::string body;
  Headers headers;
  bool hang = false;  // read the request, never answer
  // Act on the request as Discord does (a post creates its message), then close the connection
  // without answering.
  bool close_unanswered = false;
};

// A message that a create-message request made.
struct CreatedMessage {
  std::string id;
  std::string channel;
  std::string content;
  std::string nonce;  // empty when the post had none
  std::string webhook;  // the interaction token of a follow-up; empty for a channel's post
};

class FakeDiscord {
 public:
  explicit FakeDiscord(FakeDiscordOptions options);
  ~FakeDiscord();
  FakeDiscord(const FakeDiscord&) = delete;
  FakeDiscord& operator=(const FakeDiscord&) = delete;

  std::uint16_t port() const;
  std::string gateway_url() const;

  // REST. Answers queued for "METHOD target" are used once each, in order; without one the fake
  // answers like Discord: the gateway address, 204 for typing, a message object for messages. A
  // post whose payload holds a nonce with "enforce_nonce": true is answered, like Discord, with
  // the message an earlier post with that nonce created, and creates none (Discord remembers a
  // nonce for a few minutes; the fake for its whole life).
  void answer(std::string method, std::string target, RestAnswer answer);
  std::vector<DiscordRequest> requests() const;
  std::vector<DiscordRequest> requests(std::string_view method, std::string_view target) const;
  // The messages that posts created, in order, without the scripted answers' (which create none).
  // Follow-ups count too, in the channel of the interaction dispatched with their token.
  std::vector<CreatedMessage> messages() const;
  // The application's global commands, as GET answers them: "[]" until a PUT replaces them. They
  // outlive bot processes, as Discord's do. The answers to interactions: 204 for a callback, the
  // created message for a follow-up, the message with its new content for an edit of the
  // original response.
  std::string commands() const;

  // Gateway, on the newest connection. Sessions outlive connections, and so bot processes: a
  // RESUME of a known session replays its dispatches after the given sequence, then RESUMED;
  // a RESUME of an unknown one gets an invalid session (op 9, false). A bot that closes with
  // 1000 or 1001 ends its session.
  void send(std::string payload, bool compressed = false);
  // A dispatch of the newest session; while no connection is on it, it waits for a resume.
  void dispatch(std::string type, std::string data_json, bool compressed = false);
  // A dispatch on the shard that Discord gives a guild's events, (guild >> 22) % shard count
  // (the count the identifies named), in that shard's newest session; direct messages (no
  // guild) come on shard 0. Dropped while no shard of that number has identified.
  void dispatch_to_guild(std::optional<std::uint64_t> guild, std::string type, std::string data_json);
  // A dispatch in the newest session of shard `shard`, whatever its guild: as during resharding,
  // when the old shard set and the new one both receive a guild's events.
  void dispatch_to_shard(unsigned shard, std::string type, std::string data_json);
  // The codes of the close frames the bot sent, in order.
  std::vector<std::uint16_t> close_codes() const;
  void close(std::uint16_t code);
  // A binary message of these bytes as they are, past the connection's transport compression.
  void send_raw_binary(std::string bytes);
  void drop();  // the TCP connection ends without a close frame
  // The same on the newest connection of one shard.
  void close_shard(unsigned shard, std::uint16_t code);
  void drop_shard(unsigned shard);
  void withhold_acks(bool withhold);
  void heartbeat_interval(std::chrono::milliseconds interval);  // for later connections
  // The next `times` connections are closed with `code` right after READY or RESUMED.
  void close_after_established(std::uint16_t code, int times);
  std::vector<GatewayFrame> received() const;
  int connections() const;
  // The request target ("/?v=8") of each gateway connection, in order.
  std::vector<std::string> gateway_targets() const;

  // Waits until `ready` holds, re-checking after every recorded event; false after `bound`.
  bool wait_until(const std::function<bool()>& ready,
                  std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace corvane::test
