/*
 * Checks gateway compression from three sides: reading the setting's name, inflating streams, and
 * what a session asks for when it connects. A GatewayCompressor plays the sending end: next()
 * turns one payload into the bytes of one message, and feed() of a StreamInflater turns them back.
 * Both ends carry state from message to message, so a test makes a fresh pair in the same mode and
 * feeds the bytes in the order they were made. The result of feed() has two layers: an empty outer
 * one means the stream is refused, an empty inner one that the payload is not complete yet.
 */
#include "discord/gateway_compression.h"

#include "discord/gateway_session.h"

#include "support/gateway_compressor.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace corvane::discord {
namespace {

using test::GatewayCompressor;

constexpr GatewayCompression streams[] = {GatewayCompression::zlib_stream, GatewayCompression::zstd_stream};

// Text that compresses like gateway JSON: repeated keys, varying ids.
std::string payload_text(std::size_t size, unsigned seed) {
  // The standard fixes the output of mt19937, so a seed gives the same text on each run and
  // platform.
  std::mt19937 engine{seed};
  std::string text = R"({"op":0,"t":"MESSAGE_CREATE","d":[)";
  while (text.size() < size)
    text += R"({"id":")" + std::to_string(engine()) + R"(","content":"word )" + std::to_string(engine() % 1000) + R"("},)";
  // The loop overshoots by part of an entry; the cut makes the size exact but leaves broken JSON,
  // which is fine while the text is only compared byte for byte.
  text.resize(size);
  return text;
}

TEST(GatewayCompression, SettingsAndTheConnectUrlsValue) {
  EXPECT_EQ(parse_gateway_compression("payload"), GatewayCompression::payload);
  EXPECT_EQ(parse_gateway_compression("zlib-stream"), GatewayCompression::zlib_stream);
  EXPECT_EQ(parse_gateway_compression("zstd-stream"), GatewayCompression::zstd_stream);
  // Names must match exactly: a shortened name, other case or a trailing space is refused.
  for (const char* bad : {"", "zstd", "ZSTD-STREAM", "zlib", "zstd-stream "}) EXPECT_FALSE(parse_gateway_compression(bad)) << bad;
  EXPECT_EQ(compress_query_value(GatewayCompression::payload), "");
  EXPECT_EQ(compress_query_value(GatewayCompression::zstd_stream), "zstd-stream");
  EXPECT_FALSE(StreamInflater::make(GatewayCompression::payload));
}

// One stream carries many payloads, small and large, each given back whole at its own message.
TEST(GatewayCompression, EachMessageOfTheStreamGivesItsPayload) {
  for (auto mode : streams) {
    SCOPED_TRACE(std::string(compress_query_value(mode)));
    auto sender = GatewayCompressor::make(mode);
    auto reader = StreamInflater::make(mode);
    // The second payload is 3 MiB, which the reader's default limit must let through. The last two
    // are identical, and the repeat must still come out in full.
    const std::vector<std::string> payloads = {R"({"op":10,"d":{"heartbeat_interval":41250}})", payload_text(3 << 20, 1),
                                               R"({"op":11})", payload_text(70'000, 2), payload_text(70'000, 2)};
    for (const auto& payload : payloads) {
      auto got = reader->feed(sender->next(payload));
      ASSERT_TRUE(got);
      ASSERT_TRUE(*got);
      EXPECT_EQ(**got, payload);
    }
  }
}

// zlib-stream lets one payload span messages: nothing comes out until its flush mark.
TEST(GatewayCompression, AZlibPayloadSplitOverMessagesComesOutAtItsEnd) {
  auto sender = GatewayCompressor::make(GatewayCompression::zlib_stream);
  auto reader = StreamInflater::make(GatewayCompression::zlib_stream);
  const std::string payload = payload_text(200'000, 3);
  const std::string bytes = sender->next(payload);
  // The flush mark is the four bytes 00 00 FF FF, so cutting two bytes before the end leaves half
  // of it to the last message.
  const std::size_t cuts[] = {bytes.size() / 3, bytes.size() - 2};
  auto first = reader->feed(std::string_view(bytes).substr(0, cuts[0]));
  ASSERT_TRUE(first);
  EXPECT_FALSE(*first);
  auto second = reader->feed(std::string_view(bytes).substr(cuts[0], cuts[1] - cuts[0]));
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);  // the mark itself is cut in two
  auto last = reader->feed(std::string_view(bytes).substr(cuts[1]));
  ASSERT_TRUE(last);
  ASSERT_TRUE(*last);
  EXPECT_EQ(**last, payload);
  // And the stream goes on.
  auto next = reader->feed(sender->next("{}"));
  ASSERT_TRUE(next && *next);
  EXPECT_EQ(**next, "{}");
}

// A stream that breaks can only be left: every later message is refused too, so the connection
// is dropped rather than read out of step.
TEST(GatewayCompression, ABrokenOrCutStreamIsRefusedForGood) {
  struct Case {
    GatewayCompression mode;
    const char* what;
    std::string (*spoil)(const std::string& good);
  };
  // The zlib garbage holds zero bytes, hence the explicit length of 13, and ends in the flush mark
  // so that it counts as finished. Zlib has no cut case because a cut message there is merely
  // incomplete, while a zstd message must be whole. Three bytes end inside zstd's four-byte magic
  // number.
  const Case cases[] = {
      {GatewayCompression::zlib_stream, "garbage", [](const std::string&) { return std::string("\x01\x02garbage\x00\x00\xff\xff", 13); }},
      {GatewayCompression::zstd_stream, "garbage", [](const std::string&) { return std::string("not zstd at all"); }},
      {GatewayCompression::zstd_stream, "cut before its end", [](const std::string& good) { return good.substr(0, good.size() - 5); }},
      {GatewayCompression::zstd_stream, "cut inside the frame's header", [](const std::string& good) { return good.substr(0, 3); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(compress_query_value(c.mode)) + ": " + c.what);
    auto sender = GatewayCompressor::make(c.mode);
    auto reader = StreamInflater::make(c.mode);
    EXPECT_FALSE(reader->feed(c.spoil(sender->next(payload_text(5'000, 4)))));
    // These bytes are not spoiled, so the refusal comes from the state the first feed left in the
    // reader.
    EXPECT_FALSE(reader->feed(sender->next("{}")));
  }
}

TEST(GatewayCompression, APayloadBeyondTheLimitIsRefused) {
  for (auto mode : streams) {
    SCOPED_TRACE(std::string(compress_query_value(mode)));
    auto sender = GatewayCompressor::make(mode);
    auto reader = StreamInflater::make(mode, 1 << 20);
    // Half the limit of 1,048,576 bytes passes, which shows that the next refusal is due to size.
    auto small = reader->feed(sender->next(payload_text(1 << 19, 5)));
    ASSERT_TRUE(small && *small);
    // One byte over the limit once inflated, yet a run of one letter compresses to very little:
    // the limit has to count the output, not the message.
    EXPECT_FALSE(reader->feed(sender->next(std::string((1 << 20) + 1, 'x'))));
  }
}

// Under a stream, both addresses ask for it, and identify asks for no payload compression on top.
TEST(GatewayCompression, TheSessionAsksForTheStreamOnEveryAddressAndNotInIdentify) {
  constexpr std::string_view hello = R"({"op":10,"d":{"heartbeat_interval":41250}})";
  constexpr std::string_view ready =
      R"({"op":0,"s":1,"t":"READY","d":{"session_id":"abc","resume_gateway_url":"wss://resume.example/r"}})";
  auto compress_flag = [](const GatewaySession& session) {
    return boost::json::parse(session.identify()).at("d").at("compress").as_bool();
  };
  GatewaySession payload{"Bot t", "wss://first.example/?encoding=json", ApiVersion::v10};
  EXPECT_EQ(payload.address()->target, "/?encoding=json&v=10");
  EXPECT_TRUE(compress_flag(payload));

  GatewaySession session{"Bot t", "wss://first.example/?encoding=json", ApiVersion::v10};
  session.set_compression(GatewayCompression::zstd_stream);
  EXPECT_EQ(session.address()->target, "/?encoding=json&v=10&compress=zstd-stream");
  EXPECT_FALSE(compress_flag(session));
  // The order matters: hello comes first, then READY, whose resume_gateway_url replaces the
  // address used so far.
  session.on_payload(hello);
  session.on_payload(ready);
  EXPECT_EQ(session.address()->host, "resume.example");
  // The resume address has no query of its own, so the version opens one with "?", where the first
  // address continued its query with "&".
  EXPECT_EQ(session.address()->target, "/r?v=10&compress=zstd-stream");
}

}  // namespace
}  // namespace corvane::discord
