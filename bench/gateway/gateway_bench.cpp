// What the gateway's compression costs and saves: the bytes Discord sends for a start (READY and
// 100 GUILD_CREATEs of a realistic size) and for 1,000 MESSAGE_CREATEs under each mode, and the
// CPU the bot spends per event to get the text back, next to what reading the event costs.
#include "discord/gateway_compression.h"
#include "discord/gateway_session.h"
#include "support/gateway_compressor.h"

#include <benchmark/benchmark.h>
#include <boost/json.hpp>

#include <random>
#include <string>
#include <vector>

namespace corvane {
namespace {

namespace json = boost::json;
using discord::GatewayCompression;

// The payload builders all draw from this one engine, seeded with a constant, so a run repeats the
// same data. Adding a draw, or reordering calls, changes every payload built after it and with it
// the byte counters.
std::mt19937_64 engine{2027};

// The range runs from 1.0e18 to just below 1.4e18, so an id has 19 digits whatever is drawn. Equal
// lengths keep payload sizes steady, and the random digits give a compressor little to match.
std::string snowflake() { return std::to_string(1'000'000'000'000'000'000ull + engine() % 400'000'000'000'000'000ull); }

const char* const words[] = {"art", "manga", "sketch", "daily", "pixiv", "links", "general", "memes", "off-topic",
                             "announcements", "rules", "music", "games", "voice", "photos", "share", "lounge", "news"};
std::string word() { return words[engine() % std::size(words)]; }
// Joins n words with single spaces and none in front: the separator is empty for i = 0. With n = 0
// the result is empty.
std::string phrase(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? " " : "") + word();
  return out;
}

// The avatar is a random number followed by a fixed tail of 16 characters, so part of each user
// repeats in the stream and part does not.
json::object user() {
  return {{"id", snowflake()}, {"username", word() + std::to_string(engine() % 10000)}, {"discriminator", "0"},
          {"global_name", phrase(2)}, {"avatar", std::to_string(engine()) + "abcdef0123456789"}, {"public_flags", 0}};
}

// A guild of a few hundred people as GUILD_CREATE brings it: channels, roles, emojis, the members
// the gateway sends at once, threads.
std::string guild_create(const std::string& id) {
  json::array channels, roles, emojis, members, threads;
  // Indices 0, 8, 16, 24 and 32 get type 4, a category in Discord's API, and the other 35 get type
  // 0, a text channel. The first overwrite names the guild's own id, which is how Discord denotes
  // the role of everyone.
  for (int i = 0; i < 40; ++i)
    channels.push_back(json::object{{"id", snowflake()}, {"type", i % 8 == 0 ? 4 : 0}, {"name", word() + "-" + word()},
                                    {"position", i}, {"parent_id", snowflake()}, {"topic", phrase(8)},
                                    {"nsfw", i % 13 == 0}, {"rate_limit_per_user", 0}, {"last_message_id", snowflake()},
                                    {"permission_overwrites", json::array{json::object{{"id", id}, {"type", 0}, {"allow", "0"}, {"deny", "1024"}},
                                                                          json::object{{"id", snowflake()}, {"type", 0}, {"allow", "3072"}, {"deny", "0"}}}}});
  for (int i = 0; i < 20; ++i)
    roles.push_back(json::object{{"id", snowflake()}, {"name", phrase(2)}, {"color", engine() % 0xffffff}, {"hoist", i % 3 == 0},
                                 {"position", i}, {"permissions", std::to_string(engine() % (1ull << 40))}, {"managed", false},
                                 {"mentionable", i % 2 == 0}, {"flags", 0}, {"icon", nullptr}, {"unicode_emoji", nullptr}});
  for (int i = 0; i < 20; ++i)
    emojis.push_back(json::object{{"id", snowflake()}, {"name", word() + word()}, {"roles", json::array{}}, {"require_colons", true},
                                  {"managed", false}, {"animated", i % 5 == 0}, {"available", true}});
  // Every fourth member has a nick, 15 of the 60. Both arms of that choice are made json::value so
  // that a string and a null have one type.
  for (int i = 0; i < 60; ++i)
    members.push_back(json::object{{"user", user()}, {"roles", json::array{json::value(snowflake()), json::value(snowflake())}},
                                   {"joined_at", "2025-03-14T12:00:00.000000+00:00"}, {"nick", i % 4 == 0 ? json::value(phrase(1)) : json::value(nullptr)},
                                   {"deaf", false}, {"mute", false}, {"flags", 0}, {"pending", false}, {"avatar", nullptr}});
  // Type 11 is a public thread in Discord's API.
  for (int i = 0; i < 5; ++i)
    threads.push_back(json::object{{"id", snowflake()}, {"type", 11}, {"name", phrase(4)}, {"parent_id", snowflake()},
                                   {"owner_id", snowflake()}, {"message_count", engine() % 500}, {"member_count", engine() % 30},
                                   {"thread_metadata", json::object{{"archived", false}, {"auto_archive_duration", 1440}, {"locked", false},
                                                                    {"archive_timestamp", "2026-11-01T08:00:00.000000+00:00"}}}});
  // The five arrays are moved into the object because they are large and not used again; nothing
  // below may read them.
  json::object d{{"id", id}, {"name", phrase(3)}, {"icon", std::to_string(engine())}, {"description", phrase(12)},
                 {"owner_id", snowflake()}, {"region", "deprecated"}, {"afk_timeout", 300}, {"verification_level", 1},
                 {"default_message_notifications", 1}, {"explicit_content_filter", 2}, {"mfa_level", 0},
                 {"features", json::array{"COMMUNITY", "NEWS", "ANIMATED_ICON", "INVITE_SPLASH"}}, {"member_count", 300 + engine() % 2000},
                 {"large", false}, {"unavailable", false}, {"joined_at", "2024-05-01T10:00:00.000000+00:00"}, {"preferred_locale", "en-US"},
                 {"channels", std::move(channels)}, {"roles", std::move(roles)}, {"emojis", std::move(emojis)}, {"stickers", json::array{}},
                 {"members", std::move(members)}, {"threads", std::move(threads)}, {"presences", json::array{}}, {"voice_states", json::array{}}};
  return json::serialize(json::object{{"op", 0}, {"t", "GUILD_CREATE"}, {"s", 2}, {"d", std::move(d)}});
}

// Sequences divisible by 10 carry a ".p" command with a link, the rest nine random words. For the
// sequences 102 to 1101 that workload() passes, the commands are 110, 120, up to 1100: 100 of the
// 1,000.
std::string message_create(int sequence) {
  json::object d{{"id", snowflake()}, {"channel_id", snowflake()}, {"guild_id", snowflake()}, {"type", 0},
                 {"content", sequence % 10 == 0 ? ".p https://www.pixiv.net/artworks/" + std::to_string(100000000 + engine() % 9000000) : phrase(9)},
                 {"author", user()}, {"member", json::object{{"roles", json::array{json::value(snowflake())}}, {"joined_at", "2025-01-02T03:04:05.000000+00:00"},
                                                              {"deaf", false}, {"mute", false}, {"flags", 0}, {"pending", false}}},
                 {"timestamp", "2027-01-03T12:00:00.000000+00:00"}, {"edited_timestamp", nullptr}, {"tts", false},
                 {"mention_everyone", false}, {"mentions", json::array{}}, {"mention_roles", json::array{}}, {"attachments", json::array{}},
                 {"embeds", json::array{}}, {"pinned", false}, {"flags", 0}, {"nonce", snowflake()}, {"components", json::array{}}};
  return json::serialize(json::object{{"op", 0}, {"t", "MESSAGE_CREATE"}, {"s", sequence}, {"d", std::move(d)}});
}

// Both lists hold uncompressed JSON in sending order. The order matters because the stream modes
// compress each payload after those before it.
struct Workload {
  std::vector<std::string> start;     // READY, then the guilds
  std::vector<std::string> messages;  // MESSAGE_CREATE
};

// Built once, on the first call, and shared by every benchmark, so that the modes are compared on
// identical text. Receive and Read call it ahead of their timed loops, which keeps the building
// out of the figures.
const Workload& workload() {
  static const Workload w = [] {
    Workload out;
    json::array guilds;
    std::vector<std::string> ids;
    for (int i = 0; i < 100; ++i) {
      // The ids are kept so that the guilds READY lists as unavailable are the same ones the
      // GUILD_CREATEs then bring.
      ids.push_back(snowflake());
      guilds.push_back(json::object{{"id", ids.back()}, {"unavailable", true}});
    }
    out.start.push_back(json::serialize(json::object{
        {"op", 0}, {"t", "READY"}, {"s", 1},
        {"d", json::object{{"v", 10}, {"user", user()}, {"guilds", std::move(guilds)}, {"session_id", "0123456789abcdef0123456789abcdef"},
                           {"resume_gateway_url", "wss://gateway-us-east1-b.discord.gg"}, {"shard", json::array{0, 1}},
                           {"application", json::object{{"id", snowflake()}, {"flags", 8953856}}}}}}));
    for (const auto& id : ids) out.start.push_back(guild_create(id));
    // Sequence numbers continue after the start: READY and 100 guilds make 101 events, so the
    // first message is 102.
    for (int i = 0; i < 1000; ++i) out.messages.push_back(message_create(102 + i));
    return out;
  }();
  return w;
}

// The messages Discord sends for `payloads`. Payload compression compresses large payloads alone
// (READY and GUILD_CREATE are the ones that matter) and sends the rest as text.
std::vector<std::string> wire(GatewayCompression mode, const std::vector<std::string>& payloads, bool large) {
  std::vector<std::string> out;
  // For a mode without a shared stream this is empty, and the choice below then falls to `large`.
  // Otherwise the one compressor carries its state from payload to payload, so the messages it
  // returns can be read back only from the first and in order.
  auto stream = test::GatewayCompressor::make(mode);
  for (const auto& payload : payloads)
    out.push_back(stream ? stream->next(payload) : large ? test::deflate_payload(payload) : payload);
  return out;
}

// Adds up the payload sizes alone; WebSocket framing and TLS are not counted.
std::size_t bytes(const std::vector<std::string>& messages) {
  std::size_t n = 0;
  for (const auto& m : messages) n += m.size();
  return n;
}

// The events read back as the connection does: one inflater for the stream's life, or one
// complete zlib stream per binary payload; text as it is.
void Receive(benchmark::State& state, GatewayCompression mode, bool start) {
  const auto& payloads = start ? workload().start : workload().messages;
  // Compression is done here, before the timed loop, so the loop measures the receiving side
  // alone.
  const auto messages = wire(mode, payloads, start);
  std::size_t text = 0;
  for (auto _ : state) {
    // A new inflater for each iteration, since the messages form one stream from its beginning: an
    // inflater that had already read them would meet the stream's start again in mid-stream. Its
    // making is therefore part of the timed work, spread over all the events.
    auto stream = discord::StreamInflater::make(mode);
    for (const auto& message : messages) {
      if (stream) {
        auto payload = stream->feed(message);
        benchmark::DoNotOptimize(payload);
        // The text lies under two layers, the outcome of feed and the payload inside it, hence the
        // double dereference. This relies on each message completing one payload, as the
        // compressor made one message for each.
        text += (*payload)->size();
      } else if (start) {
        auto payload = discord::inflate_payload(message);
        benchmark::DoNotOptimize(payload);
        text += payload->size();
      } else {
        // Payload mode leaves the small messages as text, so there is nothing to inflate and this
        // case shows the loop's own floor.
        text += message.size();
      }
    }
  }
  // Both byte counters are totals for one pass over the list, not for one event, so text_bytes
  // divided by wire_bytes is the compression ratio of the mode.
  state.counters["wire_bytes"] = static_cast<double>(bytes(messages));
  state.counters["text_bytes"] = static_cast<double>(bytes(payloads));
  // The two flags multiply the count by the iterations, divide by the time and invert, which gives
  // seconds per event. For 101 payloads, 10 iterations in 1.01 s make 1,000 events a second, shown
  // as 1 ms.
  state.counters["per_event"] = benchmark::Counter(static_cast<double>(payloads.size()),
                                                   benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  // Uses the sum once more, so that the compiler cannot drop the additions made in the loop.
  benchmark::DoNotOptimize(text);
}

// For scale: the session reading the same events' text, whatever came compressed.
void Read(benchmark::State& state, bool start) {
  const auto& payloads = start ? workload().start : workload().messages;
  for (auto _ : state) {
    // Each iteration starts a new session, so that the same events are read from the same starting
    // state every time. The set-up up to the Hello is timed too, but is shared among at least 101
    // events.
    discord::GatewaySession session{"Bot t", "wss://gateway.discord.gg", discord::ApiVersion::v10};
    session.on_connected();
    // Op 10 is Discord's Hello, the first payload a server sends on a connection, so it is given
    // ahead of the events.
    session.on_payload(R"({"op":10,"d":{"heartbeat_interval":41250}})");
    for (const auto& payload : payloads) benchmark::DoNotOptimize(session.on_payload(payload));
  }
  state.counters["per_event"] = benchmark::Counter(static_cast<double>(payloads.size()),
                                                   benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The last argument picks the list: true for READY and the guilds, false for the 1,000 messages.
// In payload mode it also decides whether the payloads are compressed at all.
BENCHMARK_CAPTURE(Receive, start_payload, GatewayCompression::payload, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Receive, start_zlib_stream, GatewayCompression::zlib_stream, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Receive, start_zstd_stream, GatewayCompression::zstd_stream, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Receive, messages_payload, GatewayCompression::payload, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Receive, messages_zlib_stream, GatewayCompression::zlib_stream, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Receive, messages_zstd_stream, GatewayCompression::zstd_stream, false)->Unit(benchmark::kMillisecond);
// Read takes no mode, because the session receives the same text whichever way it travelled.
BENCHMARK_CAPTURE(Read, start, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Read, messages, false)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace corvane

BENCHMARK_MAIN();
