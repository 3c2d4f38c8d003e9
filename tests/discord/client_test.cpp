/*
 * Runs a whole client against a fake Discord over loopback. Client::build fetches the gateway
 * address over REST; start opens the gateway connections and ends when the shards have stopped.
 * The tests steer the fake with dispatches, drops and closes, then read its record of frames by
 * connection number, counted from 1 on a given fake, and by opcode: 1 heartbeat, 2 identify, 6
 * resume. READY takes sequence 1 of a new session, so its first dispatch is 2, which resumes and
 * heartbeats are checked against. A healthy client runs until told to stop, so shutdown comes
 * before finish.
 */
#include "client_fixture.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace corvane::discord {
namespace {

TEST_F(Gateway, IdentifiesAndDeliversPlainCompressedAndLargeMessages) {
  // The spaces and the newline around the token must be gone from the authorization header checked
  // below; a newline kept there would break the header.
  Client client = build("  secret.token\n");
  // Building alone makes this request; no gateway connection is needed for it.
  auto gateway_requests = fake_->requests("GET", "/api/v8/gateway");
  ASSERT_EQ(gateway_requests.size(), 1u);
  EXPECT_EQ(gateway_requests[0].header("authorization"), "Bot secret.token");
  EXPECT_EQ(gateway_requests[0].header("user-agent"), "DiscordBot (https://github.com/corvane/corvane, 0.1)");

  auto running = start(client);
  ASSERT_TRUE(wait_frame(1, 2));
  // The whole text is compared with the data file, so a change in field order fails this as much
  // as a changed value.
  EXPECT_EQ(frames(1, 2)[0].text, identify_frame());

  std::string large(6 << 20, 'x');  // beyond Beast's default message limit
  // Not a created message, so the handler never records it: the wait for four below counts the
  // messages 11 to 14 alone.
  fake_->dispatch("TYPING_START", R"({"channel_id":"1"})");
  fake_->dispatch("MESSAGE_CREATE", message_json("11", "21", ".p plain"));
  // The last argument sends the payload compressed, in a binary frame the client has to inflate.
  fake_->dispatch("MESSAGE_CREATE", message_json("12", "22", ".p zipped"), true);
  fake_->dispatch("MESSAGE_CREATE", message_json("13", "23", large));
  fake_->dispatch("MESSAGE_CREATE", message_json("14", "24", large), true);
  ASSERT_TRUE(handler_->wait_for(4));
  auto messages = handler_->messages();
  // Handlings run side by side and may be recorded in another order than they were sent, so the
  // ids put them back in order.
  std::sort(messages.begin(), messages.end(), [](auto& a, auto& b) { return a.id < b.id; });
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[0].id, 11u);
  EXPECT_EQ(messages[0].channel_id, 21u);
  EXPECT_EQ(messages[0].content, ".p plain");
  EXPECT_EQ(messages[1].content, ".p zipped");
  EXPECT_EQ(messages[2].content, large);
  EXPECT_EQ(messages[3].content, large);
  for (const auto& context : handler_->contexts()) EXPECT_EQ(context.rest, client.rest());
  // A message the client could not read would have cost it the connection; a single connection
  // shows that the large ones passed.
  EXPECT_EQ(fake_->connections(), 1);

  client.shutdown();
  EXPECT_TRUE(finish(running));
}

// Under transport compression every message is a piece of the connection's one stream; a piece
// that does not read drops the connection, and the next one resumes with a stream of its own.
TEST_F(Gateway, StreamCompressionDeliversEveryMessageAndABrokenStreamResumes) {
  for (auto mode : {GatewayCompression::zlib_stream, GatewayCompression::zstd_stream}) {
    const std::string name(compress_query_value(mode));
    SCOPED_TRACE(name);
    // A fresh fake, although nothing in its options changes: connection numbers and recorded
    // targets start over, so the second mode can be checked with the same numbers as the first.
    refake([](auto&) {});
    // The count of handled messages has to start over as well, or the waits below would be met by
    // the previous round's messages.
    handler_ = std::make_shared<Recorder>();
    auto built = run(Client::build("secret.token", handler_, [&] {
      auto changed = options();
      changed.compression = mode;
      return changed;
    }()));
    ASSERT_TRUE(built);
    auto running = start(*built);
    ASSERT_TRUE(wait_frame(1, 2));
    EXPECT_EQ(fake_->gateway_targets().at(0), "/?v=8&compress=" + name);
    // With the transport compressed, the identify must not ask for compressed payloads on top.
    EXPECT_NE(frames(1, 2)[0].text.find(R"("compress":false)"), std::string::npos);

    const std::string large(3 << 20, 'x');
    fake_->dispatch("MESSAGE_CREATE", message_json("11", "21", ".p small"));
    fake_->dispatch("MESSAGE_CREATE", message_json("12", "22", large));
    ASSERT_TRUE(handler_->wait_for(2));
    fake_->send_raw_binary("\x01\x02 not a piece of the stream");
    // The unreadable piece costs the connection and not the session: connection 2 opens with a
    // resume, and the next check makes sure that no identify was sent there.
    ASSERT_TRUE(wait_frame(2, 6));
    EXPECT_TRUE(frames(2, 2).empty());
    EXPECT_EQ(fake_->gateway_targets().at(1), "/?v=8&compress=" + name);
    fake_->dispatch("MESSAGE_CREATE", message_json("13", "23", ".p after"));
    // The recorder counts across connections: two messages before the break and one after it make
    // three.
    ASSERT_TRUE(handler_->wait_for(3));
    auto messages = handler_->messages();
    std::sort(messages.begin(), messages.end(), [](auto& a, auto& b) { return a.id < b.id; });
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0].content, ".p small");
    EXPECT_EQ(messages[1].content, large);
    EXPECT_EQ(messages[2].content, ".p after");
    built->shutdown();
    EXPECT_TRUE(finish(running));
  }
}

TEST_F(Gateway, BuildFailuresDescribeTheCause) {
  // In order: a refusal with Discord's own message, an error whose body is not JSON and so is
  // known by its status, an answer without the address, and an address that is not a WebSocket
  // one.
  struct Case {
    test::RestAnswer answer;
    std::string expected;  // part of the description
  } cases[] = {
      {{401, R"({"message":"401: Unauthorized","code":0})"}, "401: Unauthorized"},
      {{503, "upstream connect error"}, "503"},
      {{200, R"({"shards":1})"}, "url"},
      {{200, R"({"url":"https://gateway.discord.gg"})"}, "https://gateway.discord.gg"},
  };
  for (auto& c : cases) {
    // Each new answer takes the place of the one before it for the same path, so a single fake
    // serves all the cases.
    fake_->answer("GET", "/api/v8/gateway", c.answer);
    auto built = run(Client::build("t", handler_, options()));
    ASSERT_FALSE(built);
    EXPECT_NE(built.error().description.find(c.expected), std::string::npos) << built.error().description;
  }

  // A control byte cannot go into a header. The request count below stays at one per case, four in
  // all, so the token was refused before anything was sent.
  auto bad_token = run(Client::build("se\x01cret", handler_, options()));
  ASSERT_FALSE(bad_token);
  EXPECT_EQ(fake_->requests().size(), std::size(cases));

  // The second fake shows a certificate from a PKI of its own, while the client's options differ
  // from the usual ones in the port alone. The build must then fail, and with a description that
  // is not empty.
  auto other = test::make_test_pki();
  auto untrusted_options = fake_options();
  untrusted_options.cert_file = other.cert_file;
  untrusted_options.key_file = other.key_file;
  test::FakeDiscord untrusted{untrusted_options};
  auto to_untrusted = options();
  to_untrusted.rest.port = untrusted.port();
  auto tls_failure = run(Client::build("t", handler_, to_untrusted));
  ASSERT_FALSE(tls_failure);
  EXPECT_FALSE(tls_failure.error().description.empty());
}

TEST_F(Gateway, FatalCloseCodesStopTheShard) {
  // The description is the text for the close code. The cause repeats it except for 4014, where it
  // is the longer explanation in message_content_missing.
  struct Case {
    std::uint16_t code;
    const char* text;
    std::string_view cause = {};  // empty: the same text
  } cases[] = {
      {4004, "Sent invalid authentication"},
      {4010, "Invalid shard"},
      {4011, "Sharding required"},
      {4013, "Invalid gateway intents were provided"},
      {4014, "Disallowed gateway intents were provided", message_content_missing},
  };
  for (const auto& c : cases) {
    Client client = build();
    // All the cases share one fake, whose connection numbers keep growing: the first client gets
    // 1, the second 2, and so on.
    int connection = fake_->connections() + 1;
    auto running = start(client);
    ASSERT_TRUE(wait_frame(connection, 2));
    fake_->close(c.code);
    // No shutdown comes first: the close code alone has to end the run, and finish throws if it
    // does not within ten seconds.
    auto stopped = finish(running);
    ASSERT_FALSE(stopped) << c.code;
    EXPECT_EQ(stopped.error().description, c.text);
    EXPECT_EQ(stopped.error().causes, std::vector<std::string>{std::string(c.cause.empty() ? c.text : c.cause)});
    EXPECT_EQ(fake_->connections(), connection);  // no reconnect
  }
}

TEST_F(Gateway, Version8RefusedAtTheGatewayRequestMovesEverythingToVersion10) {
  refake([](auto& o) { o.refuse_v8_rest = true; });
  Client client = build();
  auto asked = fake_->requests();
  // The refused request is made once and repeated once on version 10, both within the build.
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].target, "/api/v8/gateway");
  EXPECT_EQ(asked[1].target, "/api/v10/gateway");
  EXPECT_EQ(asked[1].header("authorization"), "Bot secret.token");

  auto running = start(client);
  ASSERT_TRUE(wait_frame(1, 2));
  EXPECT_EQ(frames(1, 2)[0].text, identify_frame("identify_v10.json"));
  // A single target means that the gateway was never tried on version 8: the version settled
  // during the build holds for the connection too.
  EXPECT_EQ(fake_->gateway_targets(), std::vector<std::string>{"/?v=10"});
  expect_post_under("/api/v10", 1);
  // The path is narrowed to the channels because the refused gateway request on version 8 is
  // rightly in the record.
  for (const auto& request : fake_->requests()) EXPECT_FALSE(request.target.starts_with("/api/v8/channels"));
  client.shutdown();
  EXPECT_TRUE(finish(running));
}

// The fallback is tried once. When version 10 is refused too, the error names the last request
// made, not the first.
TEST_F(Gateway, Version10RefusedAsWellFailsTheBuild) {
  fake_->answer("GET", "/api/v8/gateway", {400, R"({"message":"Invalid API version","code":50041})"});
  fake_->answer("GET", "/api/v10/gateway", {400, R"({"message":"Invalid API version","code":50041})"});
  auto built = run(Client::build("t", handler_, options()));
  ASSERT_FALSE(built);
  EXPECT_NE(built.error().description.find("/api/v10/gateway answered 400: Invalid API version"), std::string::npos)
      << built.error().description;
  EXPECT_EQ(fake_->requests().size(), 2u);

  // Any other refusal of version 8 is a build failure without a second request.
  fake_->answer("GET", "/api/v8/gateway", {404, R"({"message":"404: Not Found","code":0})"});
  // A 404 does not say that the version is invalid, so version 10 is not asked: two requests from
  // the first build and one from this make three.
  EXPECT_FALSE(run(Client::build("t", handler_, options())));
  EXPECT_EQ(fake_->requests().size(), 3u);
}

TEST_F(Gateway, InvalidApiVersionOnTheVersion8GatewayMovesEverythingToVersion10) {
  refake([](auto& o) { o.refuse_v8_gateway = true; });
  Client client = build();
  auto running = start(client);
  // Connection 1 identified on version 8 and was turned away; connection 2 starts a new session
  // with an identify in the version 10 form, not a resume.
  ASSERT_TRUE(wait_frame(2, 2));
  EXPECT_EQ(frames(1, 2)[0].text, identify_frame());
  EXPECT_EQ(frames(2, 2)[0].text, identify_frame("identify_v10.json"));
  EXPECT_EQ(fake_->gateway_targets(), (std::vector<std::string>{"/?v=8", "/?v=10"}));
  // The REST side moved along with the gateway.
  expect_post_under("/api/v10", 1);
  EXPECT_TRUE(fake_->requests("POST", "/api/v8/channels/31/messages").empty());

  // 4012 on version 10 is the end.
  fake_->close(4012);
  // There is no further version to move to, so the shard ends with the error, and the count of two
  // connections below shows that no third was tried.
  auto stopped = finish(running);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().description, "Invalid API version");
  EXPECT_EQ(stopped.error().causes, std::vector<std::string>{"Invalid API version"});
  EXPECT_EQ(fake_->connections(), 2);
}

// The counterpart of the fallback tests: with nothing refused, both the REST requests and the
// gateway stay on version 8.
TEST_F(Gateway, WhileVersion8AnswersEverythingStaysOnIt) {
  Client client = build();
  auto running = start(client);
  ASSERT_TRUE(wait_frame(1, 2));
  expect_post_under("/api/v8", 1);
  EXPECT_EQ(fake_->gateway_targets(), std::vector<std::string>{"/?v=8"});
  client.shutdown();
  EXPECT_TRUE(finish(running));
}

TEST_F(Gateway, ResumesOnTheAddressReadyNamedAndIdentifiesAnewOnTheFirst) {
  // Has to exist before the main fake is rebuilt, because its address goes into the READY that the
  // main fake sends. It keeps its own connection count and its own record of frames.
  test::FakeDiscord resume_listener{fake_options()};
  refake([&](auto& o) { o.resume_gateway_url = resume_listener.gateway_url() + "/resume"; });
  Client client = build();
  auto running = start(client);
  ASSERT_TRUE(wait_frame(1, 2));
  fake_->dispatch("MESSAGE_CREATE", message_json("1", "2", "before"));  // sequence 2
  ASSERT_TRUE(handler_->wait_for(1));
  fake_->drop();

  // wait_frame reads the main fake alone, so the resume has to be awaited on the listener itself.
  ASSERT_TRUE(resume_listener.wait_until([&] { return !resume_listener.received().empty(); }));
  auto resumed = resume_listener.received();
  EXPECT_EQ(resumed[0].text, R"({"op":6,"d":{"token":"Bot secret.token","session_id":"fake-session-1","seq":2}})");
  // The path of the address in READY is kept and the version query is added to it.
  EXPECT_EQ(resume_listener.gateway_targets(), std::vector<std::string>{"/resume?v=8"});
  EXPECT_EQ(fake_->connections(), 1);  // nothing went to the first address

  // The session cannot be resumed: a fresh identify on the first address.
  resume_listener.send(R"({"op":9,"d":false})");
  // This is connection 2 of the main fake; the resume in between was counted by the listener.
  ASSERT_TRUE(wait_frame(2, 2));
  EXPECT_EQ(resume_listener.connections(), 1);
  client.shutdown();
  EXPECT_TRUE(finish(running));
}

TEST_F(Gateway, AnUnreachableResumeAddressIsGivenUpAfterTwoFailedConnects) {
  // A port held bound without a listener refuses every connection, and no other test can take
  // it meanwhile, as it could a port given back.
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket reserved{io};
  reserved.open(boost::asio::ip::tcp::v4());
  // Port 0 lets the system pick a free one, so the number can be read only after the bind. The
  // socket stays open until the test ends, which keeps the port refused throughout.
  reserved.bind({boost::asio::ip::make_address_v4("127.0.0.1"), 0});
  const std::string resume_url = "wss://127.0.0.1:" + std::to_string(reserved.local_endpoint().port()) + "/resume";
  refake([&](auto& o) { o.resume_gateway_url = resume_url; });
  Client client = build();
  auto running = start(client);
  ASSERT_TRUE(wait_frame(1, 2));
  fake_->dispatch("MESSAGE_CREATE", message_json("1", "2", "before"));
  ASSERT_TRUE(handler_->wait_for(1));
  fake_->drop();

  // Two refused resumes, then a fresh identify on the first address; no resume reaches it.
  ASSERT_TRUE(wait_frame(2, 2));
  // The first session and the fresh identify make two. The refused connects reached neither fake,
  // so they appear in no count.
  EXPECT_EQ(fake_->connections(), 2);
  for (const auto& frame : fake_->received()) EXPECT_NE(frame.op(), 6) << frame.text;
  client.shutdown();
  EXPECT_TRUE(finish(running));
}

TEST_F(Gateway, ReconnectsAfterEachCloseWithGrowingPauses) {
  constexpr int closes = 10;
  // The first ten connections are closed once established and the eleventh is left alone. Code
  // 4000 allows a resume, so the last of them is awaited with opcode 6.
  fake_->close_after_established(4000, closes);
  auto opts = options();
  opts.reconnect_min_pause = 20ms;
  opts.reconnect_max_pause = 160ms;
  auto built = run(Client::build("t", handler_, opts));
  ASSERT_TRUE(built);
  auto running = start(*built);
  ASSERT_TRUE(wait_frame(closes + 1, 6));
  fake_->dispatch("MESSAGE_CREATE", message_json("1", "2", "after the storm"));
  ASSERT_TRUE(handler_->wait_for(1));
  EXPECT_EQ(fake_->connections(), closes + 1);

  // Identify once, then one resume per connection; each attempt waits at least half its step
  // (20, 40, 80, 160, 160 ... ms), which timers never cut short.
  std::vector<std::chrono::steady_clock::time_point> starts;
  // Heartbeats are left out: they may fall anywhere between the attempts and would shift the
  // times.
  for (auto& frame : fake_->received())
    if (frame.op() == 2 || frame.op() == 6) starts.push_back(frame.at);
  ASSERT_EQ(starts.size(), static_cast<std::size_t>(closes + 1));
  EXPECT_EQ(frames(1, 2).size(), 1u);
  auto step = 20ms;
  for (int i = 1; i <= closes; ++i) {
    // With i = 1 the step is 20 ms and the gap must be at least 10 ms; with i = 4 it is 160 ms and
    // 80 ms, and the cap keeps it there. There is no upper bound, as a loaded machine may stretch
    // any gap.
    EXPECT_GE(starts[i] - starts[i - 1], step / 2) << "attempt " << i;
    step = std::min(step * 2, 160ms);
  }
  built->shutdown();
  EXPECT_TRUE(finish(running));
}

TEST_F(Gateway, GatewaysThatNeverGreetOrNeverAnswerAreLeftAfterABoundedWait) {
  // The first fake accepts the connection and says nothing; the second greets, takes the identify
  // and never sends READY. Each case runs into a different one of the two timeouts below.
  struct Case {
    bool hello;
    bool ready;
  } cases[] = {{false, false}, {true, false}};
  for (const auto& c : cases) {
    refake([&](auto& o) {
      o.send_hello = c.hello;
      o.auto_ready = c.ready;
    });
    auto opts = options();
    opts.hello_timeout = 300ms;
    opts.ready_timeout = 300ms;
    auto built = run(Client::build("t", handler_, opts));
    ASSERT_TRUE(built);
    auto began = std::chrono::steady_clock::now();
    auto running = start(*built);
    // A third connection can only follow two that were given up, so at least 2 x 300 ms have
    // passed by then.
    ASSERT_TRUE(fake_->wait_until([&] { return fake_->connections() >= 3; })) << c.hello;
    // The first two connections were each given their full wait.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 600ms);
    if (c.hello) {
      // (A heartbeat may come between them: the first beat waits a random part of the interval.)
      std::vector<test::GatewayFrame> identifies;
      for (auto& frame : fake_->received())
        if (frame.op() == 2) identifies.push_back(frame);
      ASSERT_GE(identifies.size(), 2u);
      // Here the wait for READY is what ran out, and it starts no sooner than the identify, so two
      // identifies lie at least that far apart.
      EXPECT_GE(identifies[1].at - identifies[0].at, 300ms);
    } else {
      // The client must not identify before the greeting, so a silent gateway receives no frame
      // from it.
      EXPECT_TRUE(fake_->received().empty());
    }
    built->shutdown();
    EXPECT_TRUE(finish(running));
  }
}

TEST_F(Gateway, ResumesAfterADropAndDeliversWhatFollows) {
  Client client = build();
  auto running = start(client);
  ASSERT_TRUE(wait_frame(1, 2));
  fake_->dispatch("MESSAGE_CREATE", message_json("1", "2", "before"));  // sequence 2
  ASSERT_TRUE(handler_->wait_for(1));
  fake_->drop();
  ASSERT_TRUE(wait_frame(2, 6));
  // The sequence is that of the last dispatch received: READY was 1 and the message 2. Discord
  // would replay whatever came after it.
  EXPECT_EQ(frames(2, 6)[0].text, R"({"op":6,"d":{"token":"Bot secret.token","session_id":"fake-session-1","seq":2}})");
  EXPECT_TRUE(frames(2, 2).empty());
  fake_->dispatch("MESSAGE_CREATE", message_json("3", "2", "after"));
  ASSERT_TRUE(handler_->wait_for(2));
  // Order is certain here without sorting: the first message was recorded before the drop, the
  // second sent only after the resume.
  EXPECT_EQ(handler_->messages()[1].content, "after");
  client.shutdown();
  EXPECT_TRUE(finish(running));
}

TEST_F(Gateway, ReconnectsOnRequestOtherCloseCodesAndInvalidSessions) {
  Client client = build();
  auto running = start(client);
  ASSERT_TRUE(wait_frame(1, 2));
  // Opcode 7 asks for a reconnect. Each step below costs one connection, so the number grows by
  // one; the session survives the request, the close with 4000 and the invalid session marked
  // resumable, and ends only with the one marked false.
  fake_->send(R"({"op":7,"d":null})");
  ASSERT_TRUE(wait_frame(2, 6));
  fake_->close(4000);
  ASSERT_TRUE(wait_frame(3, 6));
  fake_->send(R"({"op":9,"d":true})");
  ASSERT_TRUE(wait_frame(4, 6));
  fake_->send(R"({"op":9,"d":false})");
  ASSERT_TRUE(wait_frame(5, 2));  // identifies anew
  fake_->dispatch("MESSAGE_CREATE", message_json("1", "2", "still here"));
  ASSERT_TRUE(handler_->wait_for(1));
  client.shutdown();
  EXPECT_TRUE(finish(running));
}

// Beats short enough to see several in a test, long enough that a loaded machine (the sanitizers,
// parallel tests) acknowledges each in time: a late acknowledgement rightly ends the connection,
// and the fake replays nothing on the next one.
TEST_F(Gateway, HeartbeatsAndAnswersDiscordsHeartbeatRequest) {
  fake_->heartbeat_interval(quick_beats);
  Client client = build();
  auto running = start(client);
  ASSERT_TRUE(wait_frame(1, 2));
  fake_->dispatch("GUILD_CREATE", "{}");  // sequence 2
  // Early beats may still carry READY's sequence 1, so the wait is for the latest of at least
  // three to carry 2, not for all of them.
  ASSERT_TRUE(fake_->wait_until([&] {
    auto beats = frames(1, 1);
    return beats.size() >= 3 && beats.back().text == R"({"op":1,"d":2})";
  }));
  client.shutdown();
  EXPECT_TRUE(finish(running));

  // With a long interval, a heartbeat that arrives is the answer to Discord's request.
  fake_->heartbeat_interval(max_heartbeat_interval);
  Client second = build();
  auto again = start(second);
  // The same fake serves the second client, so its first connection is number 2.
  ASSERT_TRUE(wait_frame(2, 2));
  fake_->send(R"({"op":1,"d":null})");
  ASSERT_TRUE(wait_frame(2, 1));
  // This session received nothing but READY, hence sequence 1 and not the 2 of the client before.
  EXPECT_EQ(frames(2, 1)[0].text, R"({"op":1,"d":1})");
  second.shutdown();
  EXPECT_TRUE(finish(again));
}

TEST_F(Gateway, MissingHeartbeatAckMeansADeadConnection) {
  // The next beat is what finds the last one unacknowledged, so the shortest interval keeps the
  // test quick.
  fake_->heartbeat_interval(quick_beats);
  fake_->withhold_acks(true);
  Client client = build();
  auto running = start(client);
  ASSERT_TRUE(wait_frame(1, 2));
  // A connection without acknowledgements is dropped like a broken one: the session is kept and
  // resumed, not started anew.
  ASSERT_TRUE(wait_frame(2, 6));  // resumed on a new connection
  EXPECT_EQ(frames(1, 1).size(), 1u);  // one heartbeat went unanswered, then the connection was given up
  fake_->withhold_acks(false);
  client.shutdown();
  EXPECT_TRUE(finish(running));
}

TEST_F(Gateway, SlowHandlingsNeverHoldTheGatewayUp) {
  fake_->heartbeat_interval(quick_beats);
  Client client = build();
  auto running = start(client);
  ASSERT_TRUE(wait_frame(1, 2));
  // These four never finish. If handlings were run one after another, the quick message behind
  // them would never be recorded and the wait for five would fail.
  for (int i = 0; i < 4; ++i) fake_->dispatch("MESSAGE_CREATE", message_json("1", "1", "block"));
  fake_->dispatch("MESSAGE_CREATE", message_json("2", "1", "quick"));
  ASSERT_TRUE(handler_->wait_for(5));
  // Heartbeats go on (counted on every connection: a reconnect is beside the point here).
  auto beats = [&] {
    std::size_t count = 0;
    for (auto& frame : fake_->received()) count += frame.op() == 1;
    return count;
  };
  const std::size_t before = beats();
  // The count before is taken while the four are still blocked, so the two further beats prove
  // that the connection is served meanwhile.
  ASSERT_TRUE(fake_->wait_until([&] { return beats() >= before + 2; }));
  client.shutdown();
  EXPECT_TRUE(finish(running));
}

TEST_F(Gateway, AStopCutsWhatOutlastsItsTimeoutClosesResumablyAndTheNextClientResumesBelowIt) {
  auto store = std::make_shared<MemoryStore>();
  // Each client gets new options but the same store, as two processes in turn would share a state
  // folder.
  auto build_with_store = [&] {
    auto opts = options();
    opts.sessions = [store](ShardId) { return store; };
    return run(Client::build("t", handler_, opts));
  };
  auto built = build_with_store();
  ASSERT_TRUE(built);
  auto running = start(*built);
  ASSERT_TRUE(wait_frame(1, 2));
  fake_->dispatch("MESSAGE_CREATE", message_json("10", "1", "block"));  // 2: cut by the stop
  fake_->dispatch("MESSAGE_CREATE", message_json("11", "1", "quick"));  // 3: handled
  ASSERT_TRUE(handler_->wait_for(2));
  built->shutdown();
  EXPECT_TRUE(finish(running));
  // The fake records a close once it has answered it, which may come after the client ended.
  EXPECT_TRUE(fake_->wait_until([&] { return fake_->close_codes() == std::vector<std::uint16_t>{4000}; }))
      << ::testing::PrintToString(fake_->close_codes());
  const auto saved = store->saved();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->session_id, "fake-session-1");
  // READY was 1, the cut message 2 and the handled one 3. The saved mark must stay below the
  // lowest unfinished handling, so it is 1, and message 11, which lies above it, is listed by id.
  EXPECT_EQ(saved->sequence, 1);  // below the cut handling
  EXPECT_EQ(saved->handled, std::vector<Snowflake>{11});

  // The next client resumes there: the cut message comes again, the handled one does not.
  auto second = build_with_store();
  ASSERT_TRUE(second);
  auto again = start(*second);
  ASSERT_TRUE(wait_frame(2, 6));
  EXPECT_EQ(frames(2, 6)[0].text, R"({"op":6,"d":{"token":"Bot t","session_id":"fake-session-1","seq":1}})");
  // The third record is message 10 once more. Message 11 is replayed too, but its saved id keeps
  // it from the handler.
  ASSERT_TRUE(handler_->wait_for(3));
  // Sent only once the replayed message is recorded, so the last two places in the list below are
  // fixed and just the first two need sorting.
  fake_->dispatch("MESSAGE_CREATE", message_json("13", "1", "new"));  // after the replay
  ASSERT_TRUE(handler_->wait_for(4));
  std::vector<Snowflake> ids;
  for (const auto& message : handler_->messages()) ids.push_back(message.id);
  ASSERT_EQ(ids.size(), 4u);
  std::sort(ids.begin(), ids.begin() + 2);  // the first two ran side by side
  EXPECT_EQ(ids, (std::vector<Snowflake>{10, 11, 10, 13}));
  second->shutdown();
  EXPECT_TRUE(finish(again));
}

// The shard an identify names, as "[s,n]".
std::string shard_of(const test::GatewayFrame& identify) {
  auto value = boost::json::parse(identify.text);
  return boost::json::serialize(value.at("d").at("shard"));
}

TEST_F(Gateway, TheShardsOfThisProcessTakeTurnsToIdentifyAndEachRunsOnItsOwn) {
  // Shards 2 and 3 of 4 share bucket 0; the fake refuses an identify that comes too soon in it.
  refake([](auto& o) {
    // The fake's limit lies 200 ms below the client's own spacing of 2 s, so that uneven delivery
    // does not make a correct turn look too early.
    o.identify_spacing = 1800ms;
    o.heartbeat_interval = quick_beats;
  });
  auto opts = options();
  // Four shards over two processes, this being the one with index 1, give it two shards, 2 and 3.
  opts.sharding = Sharding{4, 2, 1};
  opts.identify_spacing = 2s;
  opts.ready_timeout = 1s;  // shorter than the wait for a turn, which it must not cut
  auto board = std::make_shared<GatewayStatusBoard>();
  opts.statuses = board;
  auto built = run(Client::build("t", handler_, opts));
  ASSERT_TRUE(built) << built.error().description;
  ASSERT_EQ(fake_->requests().size(), 1u);
  // A sharded build asks the bot variant of the path, whose answer also tells how many sessions
  // may start.
  EXPECT_EQ(fake_->requests()[0].target, "/api/v8/gateway/bot");
  ASSERT_EQ(board->snapshots().size(), 2u);

  auto running = start(*built);
  auto in_session = [&] {
    auto states = board->snapshots();
    return std::all_of(states.begin(), states.end(), [](auto& s) { return s.state == GatewayState::in_session; });
  };
  // Being in a session is known to the client alone, so the status board is polled instead of the
  // fake's record.
  ASSERT_TRUE(eventually(in_session));
  std::vector<test::GatewayFrame> identifies;
  for (auto& frame : fake_->received())
    if (frame.op() == 2) identifies.push_back(frame);
  // One identify each, a turn apart, each on its first connection: none was refused or timed out.
  ASSERT_EQ(identifies.size(), 2u);
  EXPECT_EQ(fake_->connections(), 2);
  // Either may come first: the shards ask for their turns at once.
  EXPECT_EQ((std::set<std::string>{shard_of(identifies[0]), shard_of(identifies[1])}),
            (std::set<std::string>{"[2,4]", "[3,4]"}));
  EXPECT_GE(identifies[1].at - identifies[0].at, 1800ms);
  // The waiting connection beat meanwhile.
  bool beat_while_waiting = false;
  // The later shard connected at once and then waited for its turn. Unless it beat in that time,
  // its connection would be taken for dead before it could identify.
  for (auto& frame : frames(identifies[1].connection, 1)) beat_while_waiting |= frame.at < identifies[1].at;
  EXPECT_TRUE(beat_while_waiting);

  // Shard 3 loses its connection and resumes; shard 2 keeps its own and goes on delivering.
  const int shard3 = identifies[shard_of(identifies[0]) == "[3,4]" ? 0 : 1].connection;
  fake_->drop_shard(3);
  // Discord maps a guild to the shard (id >> 22) % count. This id gives 2 % 4 = 2, and the one
  // further down gives 3.
  fake_->dispatch_to_guild(2ull << 22, "MESSAGE_CREATE", message_json("20", "1", "on shard 2"));
  ASSERT_TRUE(wait_frame(3, 6));
  // The fake names a session after the connection that identified it. The sequence is 1 because
  // the message above went to shard 2, and each shard counts its own.
  EXPECT_EQ(frames(3, 6)[0].text, R"({"op":6,"d":{"token":"Bot t","session_id":"fake-session-)" +
                                       std::to_string(shard3) + R"(","seq":1}})");
  fake_->dispatch_to_guild(3ull << 22, "MESSAGE_CREATE", message_json("30", "1", "on shard 3"));
  ASSERT_TRUE(handler_->wait_for(2));
  std::set<Snowflake> ids;
  for (const auto& message : handler_->messages()) ids.insert(message.id);
  EXPECT_EQ(ids, (std::set<Snowflake>{20, 30}));
  EXPECT_EQ(fake_->connections(), 3);

  built->shutdown();
  EXPECT_TRUE(finish(running));
  // Two closes for three connections: the dropped one ended without a close frame.
  EXPECT_TRUE(fake_->wait_until([&] { return fake_->close_codes() == std::vector<std::uint16_t>{4000, 4000}; }))
      << ::testing::PrintToString(fake_->close_codes());
}

TEST_F(Gateway, AutoShardingTakesDiscordsCountOnTheVersionInUse) {
  refake([](auto& o) {
    o.refuse_v8_rest = true;
    o.recommended_shards = 3;
    // As many identifies at once as there are shards, so that none has to wait for a turn.
    o.max_concurrency = 3;
  });
  auto opts = options();
  // An empty Sharding leaves the number to Discord: the recommended three shards, all run here.
  opts.sharding = Sharding{};
  auto built = run(Client::build("t", handler_, opts));
  ASSERT_TRUE(built) << built.error().description;
  auto asked = fake_->requests();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].target, "/api/v8/gateway/bot");
  EXPECT_EQ(asked[1].target, "/api/v10/gateway/bot");

  auto running = start(*built);
  ASSERT_TRUE(fake_->wait_until([&] { return frames(1, 2).size() + frames(2, 2).size() + frames(3, 2).size() == 3; }));
  // The shards connect side by side, so which connection carries which shard is open; a set
  // compares them without regard to order.
  std::set<std::string> shards;
  for (int connection = 1; connection <= 3; ++connection) shards.insert(shard_of(frames(connection, 2).at(0)));
  EXPECT_EQ(shards, (std::set<std::string>{"[0,3]", "[1,3]", "[2,3]"}));
  EXPECT_EQ(fake_->gateway_targets(), (std::vector<std::string>{"/?v=10", "/?v=10", "/?v=10"}));
  built->shutdown();
  EXPECT_TRUE(finish(running));

  // An answer that does not say how many shards may start fails the build.
  fake_->answer("GET", "/api/v10/gateway/bot", {200, R"({"url":"wss://127.0.0.1","shards":1})"});
  auto refused = run(Client::build("t", handler_, opts));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().description.find(R"(/api/v10/gateway/bot answered without a "session_start_limit" object)"),
            std::string::npos) << refused.error().description;
}

TEST_F(Gateway, AFatalCloseOfOneShardStopsTheOthersGracefully) {
  // Lets both shards identify without taking turns, so neither holds up the test.
  refake([](auto& o) { o.max_concurrency = 2; });
  auto opts = options();
  opts.sharding = Sharding{2, 1, 0};
  auto built = run(Client::build("t", handler_, opts));
  ASSERT_TRUE(built);
  auto running = start(*built);
  ASSERT_TRUE(fake_->wait_until([&] { return frames(1, 2).size() + frames(2, 2).size() == 2; }));
  // Guild 0 maps to shard 0. Its blocked handling is still running when the other shard fails, so
  // the stop has something to cut.
  fake_->dispatch_to_guild(0, "MESSAGE_CREATE", message_json("40", "1", "block"));  // on shard 0, never ends
  ASSERT_TRUE(handler_->wait_for(1));
  fake_->close_shard(1, 4004);
  // The result is the error of the shard that failed, although the other one ended in good order.
  auto stopped = finish(running);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().description, "Sent invalid authentication");
  // Shard 0 was stopped as a signal stops it: its handling cut, its connection closed resumably.
  // (The fake records a close once it has answered it, so the bot may be done before.)
  EXPECT_TRUE(fake_->wait_until([&] { return fake_->close_codes() == std::vector<std::uint16_t>{4000}; }))
      << ::testing::PrintToString(fake_->close_codes());
  // Still the two first connections: neither the fatal close nor the stop led to a reconnect.
  EXPECT_EQ(fake_->connections(), 2);
}

TEST_F(Gateway, TooFewSessionStartsLeftEndTheStartBeforeAnyConnection) {
  refake([](auto& o) {
    // One start left for two shards. Starting just one of them would leave half the guilds
    // unserved, so the whole start is refused.
    o.session_starts_remaining = 1;
    o.session_starts_reset_after = 90min;
  });
  auto opts = options();
  opts.sharding = Sharding{2, 1, 0};
  auto built = run(Client::build("t", handler_, opts));
  ASSERT_TRUE(built);
  // The build succeeds, and the limit is checked by start, which here ends by itself without a
  // shutdown.
  auto stopped = run(built->start());
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().description, "Not enough gateway session starts left for 2 shards");
  ASSERT_EQ(stopped.error().causes.size(), 1u);
  // 90 minutes read as "1 h 30 min". Only the beginning is compared, because the time of day that
  // follows differs from run to run.
  EXPECT_TRUE(stopped.error().causes[0].starts_with("Discord allows 1 more of 1000; the limit resets in 1 h 30 min, at "))
      << stopped.error().causes[0];
  EXPECT_EQ(fake_->connections(), 0);
}

TEST_F(Gateway, StartsOnce) {
  Client client = build();
  auto running = start(client);
  ASSERT_TRUE(wait_frame(1, 2));
  // The second start must return its error at once and leave the first run untouched, which still
  // ends without one after the shutdown.
  auto again = run(client.start());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().description, "Failed to (re-)boot a shard");
  EXPECT_EQ(again.error().causes, std::vector<std::string>{"Failed to (re-)boot a shard"});
  client.shutdown();
  EXPECT_TRUE(finish(running));
}

TEST_F(Gateway, RetriesFailedConnects) {
  // The gateway is away at first: connection attempts fail until it is back on the same port.
  auto options = fake_options();
  options.port = 0;
  // Exists just long enough to learn a free port: once it is gone, connects to that port fail.
  auto away = std::make_unique<test::FakeDiscord>(options);
  std::uint16_t port = away->port();
  away.reset();
  // The main fake goes on answering REST but names the absent gateway, so the build succeeds and
  // only the connecting fails.
  fake_->answer("GET", "/api/v8/gateway", {200, R"({"url":"wss://127.0.0.1:)" + std::to_string(port) + "\"}"});
  Client client = build();
  auto running = start(client);
  // Failed connects are no reason to stop: 300 ms leave room for several pauses of 10 to 100 ms,
  // and the run has not ended.
  EXPECT_EQ(running.wait_for(300ms), std::future_status::timeout);  // still trying
  options.port = port;
  test::FakeDiscord back{options};
  // The identify arrives at the new fake, so its own record is searched; wait_frame would look at
  // the main one.
  ASSERT_TRUE(back.wait_until([&] {
    for (auto& frame : back.received())
      if (frame.op() == 2) return true;
    return false;
  }));
  client.shutdown();
  EXPECT_TRUE(finish(running));
}

}  // namespace
}  // namespace corvane::discord
