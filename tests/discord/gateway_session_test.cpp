#include "discord/gateway_session.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <sstream>

namespace corvane::discord {
namespace {

using namespace std::chrono_literals;

std::string data_file(const char* name) {
  std::ifstream in{std::string(CORVANE_SOURCE_DIR) + "/tests/discord/data/" + name, std::ios::binary};
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

template <class A>
const A& only(const GatewayActions& actions) {
  EXPECT_EQ(actions.size(), 1u);
  static const A none{};
  if (actions.size() != 1 || !std::holds_alternative<A>(actions[0])) {
    ADD_FAILURE() << "unexpected action";
    return none;
  }
  return std::get<A>(actions[0]);
}

std::string sent(const GatewayActions& actions) { return only<SendFrame>(actions).text; }

constexpr std::string_view hello = R"({"op":10,"d":{"heartbeat_interval":41250}})";
constexpr std::string_view ready =
    R"({"op":0,"s":1,"t":"READY","d":{"v":8,"session_id":"abc123","user":{"id":"1"}}})";

TEST(GatewaySession, HelloStartsHeartbeatsAndIdentifies) {
  GatewaySession session{"Bot secret.token"};
  session.on_connected();
  auto actions = session.on_payload(hello);
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(std::get<StartHeartbeat>(actions[0]).interval, 41250ms);
  EXPECT_EQ(std::get<SendFrame>(actions[1]).text, data_file("identify.json"));
}

TEST(GatewaySession, HeartbeatsCarryTheLastSequenceAndNeedAnAck) {
  GatewaySession session{"Bot t"};
  session.on_connected();
  session.on_payload(hello);
  EXPECT_EQ(sent(session.on_heartbeat_due()), R"({"op":1,"d":null})");
  session.on_payload(R"({"op":11})");
  session.on_payload(ready);
  session.on_payload(R"({"op":0,"s":42,"t":"TYPING_START","d":{}})");
  EXPECT_EQ(sent(session.on_heartbeat_due()), R"({"op":1,"d":42})");
  // Discord asks for one at once: answered without waiting, and without clearing the pending ACK.
  EXPECT_EQ(sent(session.on_payload(R"({"op":1,"d":null})")), R"({"op":1,"d":42})");
  // No ACK for the last heartbeat: the connection is dead.
  EXPECT_FALSE(only<Reconnect>(session.on_heartbeat_due()).pause);
}

TEST(GatewaySession, ResumesAfterADropAndIdentifiesAfterAnUnresumableInvalidSession) {
  GatewaySession session{"Bot t"};
  session.on_connected();
  session.on_payload(hello);
  session.on_payload(ready);
  session.on_payload(R"({"op":0,"s":7,"t":"GUILD_CREATE","d":{}})");
  EXPECT_TRUE(session.established());

  session.on_connected();
  EXPECT_FALSE(session.established());
  auto actions = session.on_payload(hello);
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(std::get<SendFrame>(actions[1]).text,
            R"({"op":6,"d":{"token":"Bot t","session_id":"abc123","seq":7}})");
  session.on_payload(R"({"op":0,"s":8,"t":"RESUMED","d":{}})");
  EXPECT_TRUE(session.established());

  EXPECT_TRUE(only<Reconnect>(session.on_payload(R"({"op":9,"d":true})")).pause);
  session.on_connected();
  EXPECT_NE(std::get<SendFrame>(session.on_payload(hello)[1]).text.find(R"("op":6)"), std::string::npos);

  EXPECT_TRUE(only<Reconnect>(session.on_payload(R"({"op":9,"d":false})")).pause);
  session.on_connected();
  EXPECT_EQ(std::get<SendFrame>(session.on_payload(hello)[1]).text.substr(0, 14), R"({"op":2,"d":{")");
}

TEST(GatewaySession, ReconnectRequestKeepsTheSession) {
  GatewaySession session{"Bot t"};
  session.on_payload(hello);
  session.on_payload(ready);
  EXPECT_FALSE(only<Reconnect>(session.on_payload(R"({"op":7,"d":null})")).pause);
  EXPECT_TRUE(session.resumable());
}

TEST(GatewaySession, CloseCodes) {
  struct Case {
    std::uint16_t code;
    const char* error;  // null: reconnect
    bool resumable;
  } cases[] = {
      {4004, "Sent invalid authentication", false},
      {4013, "Invalid gateway intents were provided", false},
      {4014, "Disallowed gateway intents were provided", false},
      {1000, nullptr, true},
      {1001, nullptr, true},
      {4000, nullptr, true},
      {4007, nullptr, false},
      {4009, nullptr, false},
      {4010, nullptr, true},
      {4011, nullptr, true},
  };
  for (const auto& c : cases) {
    GatewaySession session{"Bot t"};
    session.on_payload(hello);
    session.on_payload(ready);
    auto actions = session.on_close(c.code);
    if (c.error) {
      const Error& error = only<StopShard>(actions).error;
      EXPECT_EQ(error.description, c.error);
      EXPECT_EQ(error.causes, std::vector<std::string>{c.error});
    } else {
      only<Reconnect>(actions);
      EXPECT_EQ(session.resumable(), c.resumable) << c.code;
    }
  }
}

TEST(GatewaySession, DeliversCreatedMessagesOnly) {
  GatewaySession session{"Bot t"};
  session.on_payload(hello);
  auto actions = session.on_payload(
      R"({"op":0,"s":3,"t":"MESSAGE_CREATE","d":{"id":"1099511627776","channel_id":"42","content":".p hi","author":{"id":"9","bot":true}}})");
  const Message& message = only<Deliver>(actions).message;
  EXPECT_EQ(message.id, 1099511627776u);
  EXPECT_EQ(message.channel_id, 42u);
  EXPECT_EQ(message.content, ".p hi");

  for (std::string_view ignored : {
           R"({"op":0,"s":4,"t":"MESSAGE_UPDATE","d":{"id":"1","channel_id":"2","content":"x"}})",
           R"({"op":0,"s":5,"t":"MESSAGE_CREATE","d":{"id":"broken"}})",
           R"({"op":0,"s":6,"t":"MESSAGE_CREATE"})",
           R"({"op":99,"d":{}})",
           R"({"d":{}})",
           R"([1,2])",
           "{not json",
       })
    EXPECT_TRUE(session.on_payload(ignored).empty()) << ignored;
  // The sequence still advanced through the ignored dispatches.
  EXPECT_EQ(sent(session.on_heartbeat_due()), R"({"op":1,"d":6})");
}

TEST(GatewaySession, HelloWithoutUsableIntervalReconnects) {
  GatewaySession session{"Bot t"};
  for (std::string_view bad : {R"({"op":10,"d":{}})", R"({"op":10,"d":{"heartbeat_interval":0}})",
                               R"({"op":10,"d":{"heartbeat_interval":"41250"}})", R"({"op":10})"})
    EXPECT_TRUE(only<Reconnect>(session.on_payload(bad)).pause) << bad;
}

TEST(GatewayAddress, ParsesWssUrls) {
  struct Case {
    std::string_view url, host;
    std::uint16_t port;
    std::string_view target;
  } cases[] = {
      {"wss://gateway.discord.gg", "gateway.discord.gg", 443, "/?v=8"},
      {"wss://gateway.discord.gg/", "gateway.discord.gg", 443, "/?v=8"},
      {"WSS://127.0.0.1:8443", "127.0.0.1", 8443, "/?v=8"},
      {"wss://[::1]:9000/gw", "::1", 9000, "/gw?v=8"},
      {"wss://host/?encoding=json", "host", 443, "/?encoding=json&v=8"},
      {"wss://host#frag", "host", 443, "/?v=8"},
  };
  for (const auto& c : cases) {
    auto address = parse_gateway_url(c.url);
    ASSERT_TRUE(address) << c.url;
    EXPECT_EQ(address->host, c.host);
    EXPECT_EQ(address->port, c.port);
    EXPECT_EQ(address->target, c.target);
  }
  for (std::string_view bad : {"", "ws://host", "https://host", "wss://", "wss://:443", "wss://host:0",
                               "wss://host:65536", "wss://host:x", "wss://user@host", "wss://[::1",
                               "wss://ho st", "wss://host/a b"})
    EXPECT_FALSE(parse_gateway_url(bad)) << bad;
}

std::string compress(std::string_view text) {
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(text.data()),
            static_cast<uLong>(text.size()), 6);
  out.resize(size);
  return out;
}

TEST(CompressedPayload, InflatesWholeStreamsOnly) {
  std::string big(5 << 20, 'x');  // a READY of a big bot is several MB
  for (std::size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>('a' + i % 26);
  auto inflated = inflate_payload(compress(big));
  ASSERT_TRUE(inflated);
  EXPECT_EQ(*inflated, big);

  EXPECT_EQ(inflate_payload(compress("")).value(), "");
  std::string whole = compress(hello);
  EXPECT_FALSE(inflate_payload(whole.substr(0, whole.size() - 3)));  // truncated
  EXPECT_FALSE(inflate_payload(whole + "junk"));                     // trailing bytes
  EXPECT_FALSE(inflate_payload("plain text"));
  EXPECT_FALSE(inflate_payload(compress(big), 1 << 20));  // beyond the bound
}

}  // namespace
}  // namespace corvane::discord
