/*
 * Drives a gateway session by hand: payload texts, close codes and heartbeat ticks go in, and a
 * list of actions comes out, so no socket is needed to see what the session would do. A usual case
 * calls on_connected, feeds hello, then ready, and checks the actions and what the session
 * remembers between connections. The later tests leave the session alone: they cover the splitting
 * of gateway URLs, the pauses between reconnects with time and randomness passed in, and the
 * inflating of zlib payloads.
 */
#include "data_file.h"
#include "discord/gateway_session.h"
#include "discord/reconnect_pacing.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <sstream>

namespace corvane::discord {
namespace {

using namespace std::chrono_literals;

// Demands that the list holds one action, of type A, and returns a reference into that list. The
// list has to outlive the reference: a result taken from a temporary list may be used only within
// the same full expression.
template <class A>
const A& only(const GatewayActions& actions) {
  EXPECT_EQ(actions.size(), 1u);
  // Static, because a reference to it leaves the function on a mismatch and the calling test goes
  // on with it.
  static const A none{};
  // The size is tested again since EXPECT_EQ records a failure without returning, and actions[0]
  // on an empty list would be undefined.
  if (actions.size() != 1 || !std::holds_alternative<A>(actions[0])) {
    ADD_FAILURE() << "unexpected action";
    return none;
  }
  return std::get<A>(actions[0]);
}

// Returns a copy of the frame's text, so the result may outlive a temporary list of actions.
std::string sent(const GatewayActions& actions) { return only<SendFrame>(actions).text; }

// Carries no "s" member, so a heartbeat sent after it alone still has a null sequence.
constexpr std::string_view hello = R"({"op":10,"d":{"heartbeat_interval":41250}})";
constexpr std::string_view ready =
    R"({"op":0,"s":1,"t":"READY","d":{"v":8,"session_id":"abc123","user":{"id":"1"}}})";

TEST(GatewaySession, HelloStartsJitteredHeartbeatsAndIdentifiesPerVersion) {
  struct Case {
    ApiVersion version;
    const char* identify;
    ShardId shard;
  } cases[] = {{ApiVersion::v8, "identify.json", {}},
               {ApiVersion::v10, "identify_v10.json", {}},
               {ApiVersion::v8, "identify_shard_3_of_4.json", {3, 4}}};
  for (const auto& c : cases) {
    // The fourth argument stands in for the random source. Fixed at 0.25, it makes the first
    // heartbeat's delay predictable.
    GatewaySession session{"Bot secret.token", "wss://gw", c.version, [] { return 0.25; }, c.shard};
    session.on_connected();
    auto actions = session.on_payload(hello);
    ASSERT_EQ(actions.size(), 2u);
    EXPECT_EQ(std::get<StartHeartbeat>(actions[0]).interval, 41250ms);
    // 41250 times 0.25 is 10312.5, and the half millisecond is dropped.
    EXPECT_EQ(std::get<StartHeartbeat>(actions[0]).first, 10312ms);  // a quarter of the interval
    // The whole frame is compared with the stored text, so the order of its members and its
    // spacing count too.
    EXPECT_EQ(std::get<SendFrame>(actions[1]).text, data_file(c.identify));
    EXPECT_TRUE(std::get<SendFrame>(actions[1]).identify);
  }
}

TEST(GatewaySession, HeartbeatsCarryTheLastSequenceAndNeedAnAck) {
  GatewaySession session{"Bot t"};
  session.on_connected();
  session.on_payload(hello);
  // No dispatch has come yet, so there is no sequence to report and "d" is null.
  auto beat = session.on_heartbeat_due();
  EXPECT_TRUE(std::get<SendFrame>(beat.at(0)).heartbeat);  // its round trip is the latency
  EXPECT_EQ(sent(std::move(beat)), R"({"op":1,"d":null})");
  only<HeartbeatAcked>(session.on_payload(R"({"op":11})"));
  EXPECT_TRUE(session.on_payload(R"({"op":11})").empty());  // nothing awaited: no round trip
  // READY brings the sequence to 1 and the next dispatch to 42. The heartbeat then reports 42,
  // though TYPING_START is nothing the bot acts on.
  session.on_payload(ready);
  session.on_payload(R"({"op":0,"s":42,"t":"TYPING_START","d":{}})");
  // This heartbeat is not acknowledged anywhere below. It stays pending, which is what turns the
  // last on_heartbeat_due of the test into a Reconnect.
  EXPECT_EQ(sent(session.on_heartbeat_due()), R"({"op":1,"d":42})");
  // Discord asks for one at once: answered without waiting, and without clearing the pending ACK.
  auto asked = session.on_payload(R"({"op":1,"d":null})");
  // A frame sent on request is not marked as a heartbeat, so it is kept apart from the ones whose
  // round trip is measured.
  EXPECT_FALSE(std::get<SendFrame>(asked.at(0)).heartbeat);
  EXPECT_EQ(sent(std::move(asked)), R"({"op":1,"d":42})");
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

  // A second on_connected stands for a new connection after a drop. It ends the established state
  // but keeps the session id and the sequence, which the resume below needs.
  session.on_connected();
  EXPECT_FALSE(session.established());
  auto actions = session.on_payload(hello);
  ASSERT_EQ(actions.size(), 2u);
  // The sequence is 7, from GUILD_CREATE, and not READY's 1: a resume names the last dispatch
  // seen.
  EXPECT_EQ(std::get<SendFrame>(actions[1]).text,
            R"({"op":6,"d":{"token":"Bot t","session_id":"abc123","seq":7}})");
  EXPECT_FALSE(std::get<SendFrame>(actions[1]).identify);
  // RESUMED does for a resumed session what READY does for a new one: it is established again.
  session.on_payload(R"({"op":0,"s":8,"t":"RESUMED","d":{}})");
  EXPECT_TRUE(session.established());

  // With "d" true the session survives the Invalid Session, so the next hello is answered by
  // another resume (op 6), after a pause.
  EXPECT_TRUE(only<Reconnect>(session.on_payload(R"({"op":9,"d":true})")).pause);
  session.on_connected();
  EXPECT_NE(std::get<SendFrame>(session.on_payload(hello)[1]).text.find(R"("op":6)"), std::string::npos);

  // With "d" false the id and sequence are dropped, and the same steps now lead to an identify (op
  // 2).
  EXPECT_TRUE(only<Reconnect>(session.on_payload(R"({"op":9,"d":false})")).pause);
  session.on_connected();
  // The first 14 characters reach just past the opening of "d", enough to tell the opcode without
  // repeating the whole identify.
  EXPECT_EQ(std::get<SendFrame>(session.on_payload(hello)[1]).text.substr(0, 14), R"({"op":2,"d":{")");
}

TEST(GatewaySession, ReconnectRequestKeepsTheSession) {
  GatewaySession session{"Bot t"};
  session.on_payload(hello);
  session.on_payload(ready);
  // Opcode 7 asks for a new connection without a pause, unlike Invalid Session, and leaves the
  // session ready to resume.
  EXPECT_FALSE(only<Reconnect>(session.on_payload(R"({"op":7,"d":null})")).pause);
  EXPECT_TRUE(session.resumable());
}

TEST(GatewaySession, ReadyTellsWhetherMessageContentIsGranted) {
  struct Case {
    std::string application;  // READY's "application" member
    // Optional, to tell flags that are known to be 0 from flags that READY did not usably give.
    std::optional<std::uint64_t> flags;
    bool granted;
  } cases[] = {
      {R"({"id":"1","flags":262144})", 1u << 18, true},  // a verified bot, approved
      {R"({"id":"1","flags":524288})", 1u << 19, true},  // the portal's switch
      {R"({"id":"1","flags":8912896})", (1u << 23) | (1u << 19), true},
      {R"({"id":"1","flags":8388608})", 1u << 23, false},  // other flags only
      {R"({"id":"1","flags":0})", 0, false},
      // Nothing known: no flags, or flags that are no number of flags.
      {R"({"id":"1"})", std::nullopt, false},
      {R"({"id":"1","flags":"524288"})", std::nullopt, false},
      {R"({"id":"1","flags":-1})", std::nullopt, false},
  };
  // Bits 18 and 19 each grant the content on their own. 8912896 is 8388608 + 524288, bits 23 and
  // 19, so it is granted through bit 19, while bit 23 alone is not enough.
  for (const auto& c : cases) {
    GatewaySession session{"Bot t", "wss://gw", ApiVersion::v10};
    session.on_payload(hello);
    session.on_payload(R"({"op":0,"s":1,"t":"READY","d":{"session_id":"s","application":)" + c.application + "}}");
    EXPECT_EQ(session.application_flags(), c.flags) << c.application;
    // The left side guards the right: unset flags end the expression as false before they are
    // dereferenced.
    EXPECT_EQ(session.application_flags() && message_content_granted(*session.application_flags()), c.granted)
        << c.application;
  }
}

TEST(GatewaySession, CloseCodes) {
  using Refused = Error::Refused;
  // The longer explanation expected as the cause for 4014, in place of the short description.
  const std::string hint(message_content_missing);
  struct Case {
    std::uint16_t code;
    ApiVersion version;
    const char* error;  // null: reconnect
    bool resumable;
    Refused refused = Refused::nothing;
    std::string cause = {};  // empty: the error's own text
  } cases[] = {
      {4004, ApiVersion::v8, "Sent invalid authentication", false, Refused::token},
      {4010, ApiVersion::v8, "Invalid shard", false},
      {4011, ApiVersion::v8, "Sharding required", false},
      {4012, ApiVersion::v10, "Invalid API version", false},
      {4013, ApiVersion::v8, "Invalid gateway intents were provided", false},
      // The one privileged intent asked for is Message Content: the report says how to grant it.
      {4014, ApiVersion::v10, "Disallowed gateway intents were provided", false, Refused::intents, hint},
      {1000, ApiVersion::v8, nullptr, true},
      {1001, ApiVersion::v8, nullptr, true},
      {4000, ApiVersion::v10, nullptr, true},
      {4007, ApiVersion::v8, nullptr, false},
      {4009, ApiVersion::v8, nullptr, false},
  };
  // Every row starts with a session brought as far as READY, which could be resumed. A false in
  // the reconnecting rows therefore means that the close code itself dropped it, as 4007 and 4009
  // do. 4012 is tried on version 10 here, since on version 8 it does not stop the shard.
  for (const auto& c : cases) {
    GatewaySession session{"Bot t", "wss://gw", c.version};
    session.on_payload(hello);
    session.on_payload(ready);
    auto actions = session.on_close(c.code);
    if (c.error) {
      // Refers into actions, which is a named local and so lives as long as the reference does.
      const Error& error = only<StopShard>(actions).error;
      EXPECT_EQ(error.description, c.error);
      // Exactly one cause is expected: the row's own where it has one, otherwise the description
      // again.
      EXPECT_EQ(error.causes, std::vector<std::string>{c.cause.empty() ? c.error : c.cause});
      EXPECT_EQ(error.refused, c.refused) << c.code;
    } else {
      only<Reconnect>(actions);
      EXPECT_EQ(session.resumable(), c.resumable) << c.code;
    }
  }
}

TEST(GatewaySession, InvalidApiVersionOnVersion8MovesToVersion10AndIdentifiesAnew) {
  GatewaySession session{"Bot secret.token", "wss://gw", ApiVersion::v8};
  session.on_payload(hello);
  session.on_payload(ready);
  // On version 8 this code does not stop the shard. The session changes its version and gives two
  // actions, in an order the test holds fixed.
  auto actions = session.on_close(4012);
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<MoveToApiV10>(actions[0]));  // before the connection ends
  EXPECT_TRUE(std::holds_alternative<Reconnect>(actions[1]));
  EXPECT_EQ(session.version(), ApiVersion::v10);
  // The session begun on version 8 is not carried over, so the next hello is answered with a full
  // identify for version 10.
  EXPECT_FALSE(session.resumable());
  EXPECT_EQ(session.address()->target, "/?v=10");
  session.on_connected();
  EXPECT_EQ(std::get<SendFrame>(session.on_payload(hello)[1]).text, data_file("identify_v10.json"));
  // Refused on version 10 as well: nothing newer to move to.
  EXPECT_EQ(only<StopShard>(session.on_close(4012)).error.description, "Invalid API version");
}

TEST(GatewaySession, ResumesOnTheAddressReadyNamedAndIdentifiesOnTheFirst) {
  constexpr std::string_view ready_with_resume_url =
      R"({"op":0,"s":1,"t":"READY","d":{"session_id":"abc","resume_gateway_url":"wss://resume.example:8443/r"}})";
  GatewaySession session{"Bot t", "wss://first.example", ApiVersion::v10};
  EXPECT_EQ(session.address()->host, "first.example");
  session.on_payload(hello);
  // From here the address follows the one READY named, with its port and path kept and the version
  // added as a query: /r becomes /r?v=10.
  session.on_payload(ready_with_resume_url);
  auto resume_at = session.address();
  ASSERT_TRUE(resume_at);
  EXPECT_EQ(resume_at->host, "resume.example");
  EXPECT_EQ(resume_at->port, 8443);
  EXPECT_EQ(resume_at->target, "/r?v=10");

  // A session that cannot be resumed identifies on the first address, and forgets the other.
  session.on_payload(R"({"op":9,"d":false})");
  EXPECT_EQ(session.address()->host, "first.example");
  session.on_payload(hello);
  session.on_payload(ready);  // without resume_gateway_url
  EXPECT_EQ(session.address()->host, "first.example");

  // An address READY named that is no wss:// URL is passed over.
  session.on_payload(R"({"op":0,"s":2,"t":"READY","d":{"session_id":"x","resume_gateway_url":"https://x"}})");
  EXPECT_EQ(session.address()->host, "first.example");
}

TEST(GatewaySession, ASessionRestoredFromAnEarlierProcessIsResumedWhereItWasSaved) {
  GatewaySession session{"Bot t", "wss://first.example", ApiVersion::v10};
  // Takes the session id, the last sequence and the resume address. The session can be resumed at
  // once, before any connection, and hello then leads to opcode 6 with these values.
  session.restore("saved", 41, "wss://resume.example/r");
  EXPECT_TRUE(session.resumable());
  EXPECT_EQ(session.address()->host, "resume.example");
  session.on_connected();
  auto actions = session.on_payload(hello);
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_EQ(std::get<SendFrame>(actions[1]).text, R"({"op":6,"d":{"token":"Bot t","session_id":"saved","seq":41}})");
  // Dispatches replayed ahead of RESUMED are delivered like others, and each carries its sequence
  // along.
  EXPECT_EQ(only<Deliver>(session.on_payload(
                R"({"op":0,"s":42,"t":"MESSAGE_CREATE","d":{"id":"5","channel_id":"6","content":"x"}})"))
                .sequence,
            42);
  session.on_payload(R"({"op":0,"s":43,"t":"RESUMED","d":{}})");
  // Here resumed() is true because RESUMED confirmed the session. After a fresh READY it is false,
  // as the second half of the test shows.
  EXPECT_TRUE(session.established() && session.resumed());
  EXPECT_EQ(session.sequence(), 43);

  // Refused: forgotten, and a fresh identify on the first address.
  GatewaySession refused{"Bot t", "wss://first.example", ApiVersion::v10};
  refused.restore("gone", 7, "");
  EXPECT_EQ(refused.address()->host, "first.example");  // saved without a resume address
  EXPECT_TRUE(only<Reconnect>(refused.on_payload(R"({"op":9,"d":false})")).pause);
  EXPECT_FALSE(refused.resumable());
  refused.on_connected();
  // The forgotten session leaves nothing to resume, so the second action is an identify frame and
  // READY then supplies a new id.
  EXPECT_TRUE(std::get<SendFrame>(refused.on_payload(hello)[1]).identify);
  refused.on_payload(ready);
  EXPECT_FALSE(refused.resumed());
  EXPECT_EQ(refused.session_id(), "abc123");
}

TEST(GatewaySession, AnUnreachableResumeAddressIsGivenUpAfterTwoFailuresInARow) {
  constexpr std::string_view ready_with_resume_url =
      R"({"op":0,"s":1,"t":"READY","d":{"session_id":"abc","resume_gateway_url":"wss://resume.example/r"}})";
  GatewaySession session{"Bot t", "wss://first.example", ApiVersion::v10};
  // Two failures here would be enough to give up a resume address, but there is none yet. The
  // hello and READY below work as on a new session.
  session.on_connect_failed();  // the first address failing counts for nothing
  session.on_connect_failed();
  session.on_connected();
  session.on_payload(hello);
  session.on_payload(ready_with_resume_url);

  // One failure, then an open connection: the count starts again.
  session.on_connect_failed();
  EXPECT_EQ(session.address()->host, "resume.example");
  session.on_connected();
  // The failures run: one, cleared by on_connected, one again, then two. Only the last step
  // reaches the limit, so the address and the session are both still kept here.
  session.on_connect_failed();
  EXPECT_EQ(session.address()->host, "resume.example");
  EXPECT_TRUE(session.resumable());

  // Two in a row: a fresh identify on the first address.
  session.on_connect_failed();
  EXPECT_EQ(session.address()->host, "first.example");
  EXPECT_FALSE(session.resumable());
  session.on_connected();
  auto actions = session.on_payload(hello);
  ASSERT_EQ(actions.size(), 2u);
  EXPECT_TRUE(std::get<SendFrame>(actions[1]).identify);
}

TEST(GatewaySession, DeliversCreatedMessagesOnly) {
  GatewaySession session{"Bot t"};
  session.on_payload(hello);
  // The author is marked as a bot and the message is delivered all the same: the session does not
  // filter by author.
  auto actions = session.on_payload(
      R"({"op":0,"s":3,"t":"MESSAGE_CREATE","d":{"id":"1099511627776","channel_id":"42","content":".p hi","author":{"id":"9","bot":true}}})");
  const Message& message = only<Deliver>(actions).message;
  EXPECT_EQ(only<Deliver>(actions).sequence, 3);
  // The id is 2 to the 40th and arrives as a string, so a 32-bit value anywhere on its way would
  // lose it.
  EXPECT_EQ(message.id, 1099511627776u);
  EXPECT_EQ(message.channel_id, 42u);
  EXPECT_EQ(message.content, ".p hi");

  // Three kinds yield no action: a dispatch of another type, a MESSAGE_CREATE without the members
  // it needs, and payloads with an unknown opcode, no opcode, or no JSON object at all. None of
  // them throws or asks for a reconnect.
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
  // One session takes all the bad hellos in turn. A refused one does not use up the connection's
  // hello, or the next would be ignored and give no Reconnect.
  GatewaySession session{"Bot t"};
  // Outside 1 s to 10 min the driver's clock arithmetic (two intervals ahead) is not safe.
  for (std::string_view bad : {R"({"op":10,"d":{}})", R"({"op":10,"d":{"heartbeat_interval":0}})",
                               R"({"op":10,"d":{"heartbeat_interval":"41250"}})", R"({"op":10})",
                               R"({"op":10,"d":{"heartbeat_interval":999}})",
                               R"({"op":10,"d":{"heartbeat_interval":600001}})",
                               R"({"op":10,"d":{"heartbeat_interval":10000000000000}})"})
    EXPECT_TRUE(only<Reconnect>(session.on_payload(bad)).pause) << bad;
  // Both limits belong to the accepted range: 1000 and 600000 ms pass, while 999 and 600001 are
  // refused above. Each gets a session of its own because a connection accepts one hello.
  for (std::int64_t edge : {1'000, 600'000}) {
    GatewaySession fine{"Bot t"};
    fine.on_connected();
    auto actions = fine.on_payload(R"({"op":10,"d":{"heartbeat_interval":)" + std::to_string(edge) + "}}");
    ASSERT_EQ(actions.size(), 2u) << edge;
    EXPECT_EQ(std::get<StartHeartbeat>(actions[0]).interval, std::chrono::milliseconds(edge));
  }
}

TEST(GatewaySession, ASecondHelloOnOneConnectionIsIgnored) {
  GatewaySession session{"Bot t"};
  session.on_connected();
  ASSERT_EQ(session.on_payload(hello).size(), 2u);
  EXPECT_TRUE(session.on_payload(hello).empty());  // no second heartbeat, no second identify
  session.on_payload(ready);
  EXPECT_TRUE(session.on_payload(hello).empty());
  session.on_connected();  // the next connection has its own
  EXPECT_EQ(session.on_payload(hello).size(), 2u);
}

TEST(GatewaySession, NegativeSequencesAreRefusedWhereTheyEnter) {
  GatewaySession session{"Bot t"};
  session.on_connected();
  session.on_payload(hello);
  session.on_payload(ready);
  // The second value is the lowest a signed 64-bit number can hold.
  for (std::string_view s : {"-1", "-9223372036854775808"}) {
    const std::string dispatch = R"({"op":0,"s":)" + std::string(s) +
                                 R"(,"t":"MESSAGE_CREATE","d":{"id":"5","channel_id":"6","content":".p x"}})";
    // The message itself is well formed. The negative sequence alone makes the session drop the
    // whole dispatch, and the sequence stays at READY's 1.
    EXPECT_TRUE(session.on_payload(dispatch).empty()) << s;
    EXPECT_EQ(session.sequence(), 1) << s;
  }
  GatewaySession restored{"Bot t"};
  // A saved sequence passes the same check as a received one, so a bad saved state leaves nothing
  // to resume.
  restored.restore("saved", -1, "");
  EXPECT_FALSE(restored.resumable());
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
  // The rows show the rules: the scheme is matched in either case, the port defaults to 443, the
  // brackets of an IPv6 host are taken off, and a fragment is dropped. The version goes after "?"
  // or, behind a query already there, after "&".
  for (const auto& c : cases) {
    auto address = parse_gateway_url(c.url, ApiVersion::v8);
    ASSERT_TRUE(address) << c.url;
    EXPECT_EQ(address->host, c.host);
    EXPECT_EQ(address->port, c.port);
    EXPECT_EQ(address->target, c.target);
  }
  // Refused are other schemes, an empty host, ports outside 1 to 65535, user names, an unclosed
  // bracket and spaces.
  for (std::string_view bad : {"", "ws://host", "https://host", "wss://", "wss://:443", "wss://host:0",
                               "wss://host:65536", "wss://host:x", "wss://user@host", "wss://[::1",
                               "wss://ho st", "wss://host/a b"})
    EXPECT_FALSE(parse_gateway_url(bad, ApiVersion::v8)) << bad;
  EXPECT_EQ(parse_gateway_url("wss://host/?encoding=json", ApiVersion::v10)->target, "/?encoding=json&v=10");
}

// Pacing: the random share is fixed per test, and time is passed in.
class Pacing : public ::testing::Test {
 protected:
  using Clock = ReconnectPacing::Clock;
  // With a share of 0 a pause is half its step, and towards 1 it nears the whole step. The lambda
  // holds its own copy of the share, since it outlives this call.
  ReconnectPacing pacing(double share) {
    return ReconnectPacing{ReconnectPacing::Settings{}, [share] { return share; }};
  }
  Clock::time_point t0 = Clock::time_point{} + std::chrono::hours(1);
};

TEST_F(Pacing, PausesDoubleToTheCapWithJitter) {
  for (double share : {0.0, 0.5, 0.999}) {
    auto p = pacing(share);
    auto now = t0;
    std::vector<std::chrono::milliseconds> pauses;
    // Nine pauses take the steps 1, 2, 4, 8, 16, 32, 60, 60 and 60 s, so the cap is reached and
    // then held.
    for (int i = 0; i < 9; ++i) {
      // The first flag says that the next connection identifies, the second that a pause was asked
      // for.
      auto pause = p.next_pause(now, false, false);
      pauses.push_back(pause);
      now += pause;
    }
    std::chrono::milliseconds step = 1000ms;
    for (auto pause : pauses) {
      EXPECT_GE(pause, step / 2) << share;
      EXPECT_LE(pause, step) << share;
      step = std::min(step * 2, std::chrono::milliseconds(60'000));
    }
    // At the cap the share alone decides: 30 s for 0.0 and 45 s for 0.5.
    EXPECT_EQ(pauses.back(), std::chrono::milliseconds(static_cast<long>(60'000 * (0.5 + 0.5 * share)))) << share;
  }
}

TEST_F(Pacing, OnlyAConnectionThatStayedUpMakesThePausesSmallAgain) {
  auto p = pacing(0.5);  // three quarters of each step
  auto now = t0;
  for (int i = 0; i < 4; ++i) now += p.next_pause(now, false, false);  // steps 1, 2, 4, 8 s
  // READY, then closed after 59 s: still growing.
  p.established(now);
  now += 59s;
  // The fifth step is 16 s, and three quarters of it are 12 s. At 59 s the connection has not
  // lasted long enough to reset the steps.
  EXPECT_EQ(p.next_pause(now, false, false), 12000ms);
  // Up a full minute: back to the first step.
  p.established(now);
  now += 60s;
  EXPECT_EQ(p.next_pause(now, false, false), 750ms);
  // A failed attempt after that does not count as one that stayed up.
  now += 120s;
  // 120 s have passed, yet established was not called again. The earlier call has been used up, so
  // the step goes on to 2 s, three quarters of which are 1.5 s.
  EXPECT_EQ(p.next_pause(now, false, false), 1500ms);
}

TEST_F(Pacing, IdentifiesStayFiveSecondsApartAndAskedPausesLastTheMinimum) {
  auto p = pacing(0.0);
  p.identified(t0);
  // The identify was 100 ms ago, so 4900 ms of the five seconds remain. That outweighs the first
  // step, which is only 500 ms at a share of 0.
  EXPECT_EQ(p.next_pause(t0 + 100ms, true, false), 4900ms);   // next one identifies
  EXPECT_EQ(p.next_pause(t0 + 100ms, false, false), 1000ms);  // a resume is not held back
  // The step grew with both calls before, even where the spacing set the pause: this is the third,
  // 4 s, halved to 2 s.
  EXPECT_EQ(p.next_pause(t0 + 6s, true, false), 2000ms);      // spacing already passed
  auto q = pacing(0.0);
  EXPECT_EQ(q.next_pause(t0, false, true), 1000ms);  // half the step, raised to the minimum
  // Invalid Session: a pause asked for does not lift the spacing of the identify that follows.
  auto r = pacing(0.0);
  r.identified(t0);
  // The largest demand wins: 4900 ms of spacing over the 1000 ms minimum and the 500 ms of the
  // halved step.
  EXPECT_EQ(r.next_pause(t0 + 100ms, true, true), 4900ms);
}

std::string compress(std::string_view text) {
  uLongf size = compressBound(static_cast<uLong>(text.size()));
  std::string out(size, '\0');
  // On entry size is the room in out, and on return the length actually written.
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(text.data()),
            static_cast<uLong>(text.size()), 6);
  // Cuts the unused room. Left in place, it would follow the stream as trailing bytes, which
  // inflate_payload refuses.
  out.resize(size);
  return out;
}

TEST(CompressedPayload, InflatesWholeStreamsOnly) {
  std::string big(5 << 20, 'x');  // a READY of a big bot is several MB
  // Every 97th character is changed so that the text is not one long run, and misplaced output
  // would show in the comparison.
  for (std::size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>('a' + i % 26);
  auto inflated = inflate_payload(compress(big));
  ASSERT_TRUE(inflated);
  EXPECT_EQ(*inflated, big);

  // A stream of nothing is complete and gives an empty string, which differs from the empty
  // optional of a failure.
  EXPECT_EQ(inflate_payload(compress("")).value(), "");
  std::string whole = compress(hello);
  // A zlib stream ends in a four-byte checksum. Three bytes less leave the data whole but the
  // checksum cut, and that already counts as truncated.
  EXPECT_FALSE(inflate_payload(whole.substr(0, whole.size() - 3)));  // truncated
  EXPECT_FALSE(inflate_payload(whole + "junk"));                     // trailing bytes
  EXPECT_FALSE(inflate_payload("plain text"));
  // The second argument bounds the inflated size: 5 MiB against a limit of 1 MiB. The default let
  // the same text through above.
  EXPECT_FALSE(inflate_payload(compress(big), 1 << 20));  // beyond the bound
}

}  // namespace
}  // namespace corvane::discord
