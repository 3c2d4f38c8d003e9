/*
 * Drives the client from make_rest over real TLS against a fake server on loopback, checking both
 * the result the caller gets and the requests that arrive. A test builds the client from
 * endpoint(), queues answers on fake_, runs the coroutine with run() or co_spawn, and then reads
 * fake_->requests(). A queued answer serves one request to its method and path, in the order
 * queued, after which that path gets the fake's ordinary success again. Answers must therefore be
 * queued before the call they are meant for. Each test has a fresh fake_, but its request list
 * grows through the test, so later counts and indexes include earlier calls.
 */
#include "discord/interaction.h"
#include "discord/rest.h"
#include "discord/wire.h"
#include "metrics/bot_metrics.h"
#include "net/body_buffers.h"
#include "net_fixture.h"
#include "runtime/spread.h"

#include <openssl/ssl.h>

#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <future>
#include <thread>

namespace corvane::discord {
namespace {

using Rest = DiscordNet;

TEST_F(Rest, TypingAndEditCarryTheirHeaders) {
  auto rest = make_rest("Bot secret", endpoint());
  auto typing = run(rest->broadcast_typing(42));
  ASSERT_TRUE(typing);
  EXPECT_EQ(*typing, 204u);
  auto edited = run(rest->edit_message(42, 7, R"({"flags":4})"));
  ASSERT_TRUE(edited) << edited.error().description;
  EXPECT_EQ(edited->id, 7u);
  EXPECT_EQ(edited->channel_id, 42u);

  // The edit starts only after the typing call has returned, so the positions in this list are
  // fixed: typing first, edit second.
  auto requests = fake_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/api/v8/channels/42/typing");
  // A post without a body still has to state its length.
  EXPECT_EQ(requests[0].header("content-length"), "0");
  EXPECT_EQ(requests[1].method, "PATCH");
  EXPECT_EQ(requests[1].target, "/api/v8/channels/42/messages/7");
  EXPECT_EQ(requests[1].header("content-type"), "application/json");
  // {"flags":4} is 11 bytes; the body goes out as given, without being formatted again.
  EXPECT_EQ(requests[1].header("content-length"), "11");
  EXPECT_EQ(requests[1].body, R"({"flags":4})");
  for (const auto& request : requests) {
    EXPECT_EQ(request.header("authorization"), "Bot secret");
    EXPECT_EQ(request.header("user-agent"), "DiscordBot (https://github.com/corvane/corvane, 0.1)");
  }
}

TEST_F(Rest, CreateMessageIsOneMultipartRequest) {
  RestEndpoint to_fake = endpoint();
  // A fixed boundary makes the body predictable, so it can be compared byte for byte below.
  to_fake.boundary = [] { return std::string("b0undary"); };
  auto rest = make_rest("Bot secret", to_fake);
  // The length is given because the data ends in two zero bytes. Built from the bare literal, the
  // string would stop after 8 bytes and the test would no longer cover binary content.
  AttachmentFile file{"106214547.png", std::string("\x89PNG\r\n\x1a\n\0\0", 10)};
  CreateMessage payload{"<https://example.test/artworks/106214547>", false};
  auto sent = run(rest->send_files(42, file, payload));
  ASSERT_TRUE(sent) << sent.error().description;

  auto requests = fake_->requests("POST", "/api/v8/channels/42/messages");
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  // Compares with the library's own multipart_body, so this shows that the body is sent unchanged;
  // the layout itself is written out by hand in PostsNotifyNoOne.
  EXPECT_EQ(request.body, multipart_body("b0undary", file, payload));
  EXPECT_EQ(request.header("content-type"), "multipart/form-data; boundary=b0undary");
  EXPECT_EQ(request.header("content-length"), std::to_string(request.body.size()));
  EXPECT_EQ(request.header("accept"), "*/*");
  EXPECT_EQ(request.header("authorization"), "Bot secret");
  EXPECT_EQ(request.header("user-agent"), "DiscordBot (https://github.com/corvane/corvane, 0.1)");
  EXPECT_EQ(request.header("referer"), "");
}

// The files' buffers serve the next bodies once their post is done, sent as they lay.
TEST_F(Rest, APostGivesItsFilesBuffersBack) {
  auto rest = make_rest("Bot secret", endpoint());
  auto& pool = net::body_buffers();
  // Lives to the end of the test, so it spans both the post and the later look into the pool.
  net::BodyBuffers::User handling(pool);
  // Far too long for a string's internal storage, so the bytes lie on the heap and a move passes
  // on the same allocation.
  std::string image(256 * 1024, 'p');
  image.front() = '\x89';
  // A separate copy, since image is moved into the request below and can't be compared afterwards.
  const std::string sent_bytes = image;
  // The address has to be noted before the move; it identifies the allocation when the pool hands
  // it out again.
  const char* where = image.data();
  auto sent = run(rest->send_files(42, AttachmentFile{"1.png", std::move(image)}, CreateMessage{"<l>"}));
  ASSERT_TRUE(sent) << sent.error().description;
  const auto requests = fake_->requests("POST", "/api/v8/channels/42/messages");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].body.find(sent_bytes), std::string::npos);
  ASSERT_EQ(pool.kept_count(), 1u);
  // Both sides are plain pointers, so this compares addresses and not text: the pool must return
  // the very allocation the image arrived in, not an equal copy.
  EXPECT_EQ(pool.take(256 * 1024).data(), where);
}

// Walks through the places an error text can come from: Discord's JSON message, a body that can't
// be decoded, a failed exchange, and checks made before anything is sent. The 500 ms timeout keeps
// the unanswered case short.
TEST_F(Rest, ErrorTexts) {
  auto rest = make_rest("Bot secret", endpoint(500ms));
  auto edit = [&] { return run(rest->edit_message(1, 2, "{}")); };
  auto post = [&](std::string content) {
    return run(rest->send_files(1, AttachmentFile{"a.png", "x"}, CreateMessage{std::move(content)}));
  };
  // One character over the limit of 2000.
  const std::string too_long(2001, 'x');

  fake_->answer("PATCH", "/api/v8/channels/1/messages/2", {403, R"({"code":50013,"message":"Missing Permissions"})"});
  EXPECT_EQ(edit().error().description, "Missing Permissions");
  fake_->answer("PATCH", "/api/v8/channels/1/messages/2", {502, "<html>Bad Gateway</html>"});
  EXPECT_EQ(edit().error().description, undecodable_error);
  // A success status is not enough: this body has an id but no channel_id, and the edit fails with
  // request_failed, not with the text used for an unreadable error body.
  fake_->answer("PATCH", "/api/v8/channels/1/messages/2", {200, R"({"id":"2"})"});
  EXPECT_EQ(edit().error().description, request_failed);

  fake_->answer("POST", "/api/v8/channels/1/messages", {403, R"({"code":50013,"message":"Missing Permissions"})"});
  EXPECT_EQ(post("c").error().description, "Missing Permissions");
  fake_->answer("POST", "/api/v8/channels/1/messages", {400, "nope"});
  EXPECT_EQ(post("c").error().description, undecodable_error);
  // Refused before sending; the count on the next line still shows just the two posts that were
  // answered with 403 and 400.
  EXPECT_EQ(post(too_long).error().description, message_too_large);
  EXPECT_EQ(fake_->requests("POST", "/api/v8/channels/1/messages").size(), 2u);  // no repeat, no long post

  // A callback refused because an earlier process acknowledged the interaction says so.
  auto callback = [&] { return run(rest->answer_interaction(5, "tok", R"({"type":5})")); };
  fake_->answer("POST", "/api/v8/interactions/5/tok/callback",
                {400, R"({"code":40060,"message":"Interaction has already been acknowledged."})"});
  EXPECT_EQ(callback().error().description, already_acknowledged);
  // Another refusal of the same callback, to show that the text follows Discord's message and is
  // not fixed for the route.
  fake_->answer("POST", "/api/v8/interactions/5/tok/callback", {404, R"({"code":10062,"message":"Unknown interaction"})"});
  EXPECT_EQ(callback().error().description, "Unknown interaction");

  // 2000 characters of two bytes each are within the limit.
  std::string wide;
  // In UTF-8 this character takes two bytes, so the text is 4000 bytes long. A limit counted in
  // bytes would refuse it.
  for (int i = 0; i < 2000; ++i) wide += "\u00e9";
  EXPECT_TRUE(post(wide));

  fake_->answer("PATCH", "/api/v8/channels/1/messages/2", {.hang = true});
  EXPECT_EQ(edit().error().description, request_failed);  // the endpoint's timeout

  // A line break can't be part of a header value, so each of the three calls below must fail on
  // the credential alone.
  auto bad_credential = make_rest("Bot se\ncret", endpoint());
  // Taken after the earlier cases, so the comparison below proves that none of the three calls
  // reached the server.
  std::size_t before = fake_->requests().size();
  EXPECT_EQ(run(bad_credential->edit_message(1, 2, "{}")).error().description, invalid_header_value);
  EXPECT_EQ(run(bad_credential->broadcast_typing(1)).error().description, invalid_header_value);
  EXPECT_EQ(run(bad_credential->send_files(1, AttachmentFile{"a.png", "x"}, {"c"})).error().description, invalid_header_value);
  EXPECT_EQ(fake_->requests().size(), before);

  // The port has to be read while the fake still exists. Once it is destroyed nothing listens
  // there and connecting fails. fake_ is null from then on, so no case that needs it may follow.
  std::uint16_t closed_port = fake_->port();
  fake_.reset();
  auto nowhere = make_rest("Bot secret", RestEndpoint{"127.0.0.1", closed_port, 2s, {}, tls_});
  EXPECT_EQ(run(nowhere->broadcast_typing(1)).error().description, request_failed);
}

// Checks the two halves of certificate verification apart: first an unknown authority, then a
// known authority with the wrong name. Both must fail before a request is sent, since the request
// carries the credential.
TEST_F(Rest, UntrustedCertificateFails) {
  auto other = test::make_test_pki();
  auto options = fake_options();
  options.cert_file = other.cert_file;
  options.key_file = other.key_file;
  test::FakeDiscord stranger{options};
  // Written out because endpoint() points at fake_, while this test needs another server's port.
  auto rest = make_rest("Bot secret", RestEndpoint{"127.0.0.1", stranger.port(), 5s, {}, tls_});
  EXPECT_EQ(run(rest->broadcast_typing(1)).error().description, request_failed);
  EXPECT_TRUE(stranger.requests().empty());

  // A trusted certificate for another name.
  auto named = test::make_test_pki({"elsewhere.test"}, {});
  options.cert_file = named.cert_file;
  options.key_file = named.key_file;
  test::FakeDiscord elsewhere{options};
  // new_tls() reads the variable when it is called, so it names the other authority just for that
  // call and is put back at once. Left changed, it would alter the trust of clients made by later
  // tests.
  setenv("SSL_CERT_FILE", named.ca_file.c_str(), 1);
  auto trusting_named = new_tls();
  setenv("SSL_CERT_FILE", pki_->ca_file.c_str(), 1);
  auto wrong_name = make_rest("Bot secret", RestEndpoint{"127.0.0.1", elsewhere.port(), 5s, {}, trusting_named});
  EXPECT_EQ(run(wrong_name->broadcast_typing(1)).error().description, request_failed);
  EXPECT_TRUE(elsewhere.requests().empty());
}

// The caller sees one successful call although two requests were sent; the 429 and the wait stay
// inside the client.
TEST_F(Rest, WaitsOutTooManyRequestsAndRepeats) {
  auto rest = make_rest("Bot secret", endpoint());
  fake_->answer("POST", "/api/v8/channels/5/typing",
                {429, R"({"message":"You are being rate limited.","retry_after":0.2,"global":false})"});
  auto typing = run(rest->broadcast_typing(5));
  ASSERT_TRUE(typing);
  EXPECT_EQ(*typing, 204u);
  auto requests = fake_->requests("POST", "/api/v8/channels/5/typing");
  ASSERT_EQ(requests.size(), 2u);
  // retry_after is in seconds, so 0.2 means at least 200 ms between the two arrivals at the fake.
  EXPECT_GE(requests[1].at - requests[0].at, 200ms);

  fake_->answer("POST", "/api/v8/channels/5/typing",
                {429, R"({"message":"slow down","retry_after":0.2,"global":true})", {{"X-RateLimit-Global", "true"}}});
  ASSERT_TRUE(run(rest->broadcast_typing(5)));
  requests = fake_->requests("POST", "/api/v8/channels/5/typing");
  // Two requests from the first half and two from this one, so the refused one is at index 2 and
  // its repeat at index 3.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_GE(requests[3].at - requests[2].at, 200ms);
}

TEST_F(Rest, EmptyBucketWaitsForItsReset) {
  auto rest = make_rest("Bot secret", endpoint());
  // The edit succeeds, but its headers say that no request is left for the next 0.3 s. The client
  // must hold back by itself, without first being refused.
  fake_->answer("PATCH", "/api/v8/channels/5/messages/1",
                {200, R"({"id":"1","channel_id":"5"})",
                 {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset-After", "0.300"}, {"X-RateLimit-Bucket", "abc"}}});
  ASSERT_TRUE(run(rest->edit_message(5, 1, "{}")));
  ASSERT_TRUE(run(rest->edit_message(5, 2, "{}")));  // same bucket: another message of the channel
  auto first = fake_->requests("PATCH", "/api/v8/channels/5/messages/1");
  auto second = fake_->requests("PATCH", "/api/v8/channels/5/messages/2");
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_GE(second[0].at - first[0].at, 300ms);
}

TEST_F(Rest, PostsNotifyNoOne) {
  // A link is a whole word: after a line break it may carry any mention.
  struct Case {
    std::string link;
    // The link holds a real line break. The raw string keeps \n as two characters, which is how
    // JSON writes that break. The mention stays in the content unchanged; the empty parse list is
    // what keeps it from notifying.
    std::string_view payload;
  } cases[] = {
      {"<https://example.test/artworks/1\n@everyone>",
       R"({"allowed_mentions":{"parse":[]},"content":"<https://example.test/artworks/1\n@everyone>","tts":false})"},
      {"<https://example.test/artworks/1\n@here>",
       R"({"allowed_mentions":{"parse":[]},"content":"<https://example.test/artworks/1\n@here>","tts":false})"},
      {"<https://example.test/artworks/1\n<@&81384788765712384>>",
       R"({"allowed_mentions":{"parse":[]},"content":"<https://example.test/artworks/1\n<@&81384788765712384>>","tts":false})"},
      {"<https://example.test/artworks/1\n<@81384788765712384>>",
       R"({"allowed_mentions":{"parse":[]},"content":"<https://example.test/artworks/1\n<@81384788765712384>>","tts":false})"},
  };
  RestEndpoint to_fake = endpoint();
  to_fake.boundary = [] { return std::string("b0undary"); };
  auto rest = make_rest("Bot secret", to_fake);
  for (const auto& c : cases) {
    ASSERT_TRUE(run(rest->send_files(3, AttachmentFile{"1.png", "x"}, CreateMessage{c.link, false})));
    // The whole body is spelled out, so a change to multipart_body shows up here even where a test
    // that calls it would still agree with itself.
    const std::string expected =
        "--b0undary\r\nContent-Disposition: form-data; name=\"0\"; filename=\"1.png\"\r\n\r\nx\r\n"
        "--b0undary\r\nContent-Disposition: form-data; name=\"payload_json\"\r\n\r\n" +
        std::string(c.payload) + "\r\n--b0undary--\r\n";
    // Requests add up over the cases, so the last one belongs to the current case.
    EXPECT_EQ(fake_->requests("POST", "/api/v8/channels/3/messages").back().body, expected);
  }
}

TEST_F(Rest, PostsTakePartInTheRateLimits) {
  RestEndpoint to_fake = endpoint();
  to_fake.boundary = [] { return std::string("b"); };
  auto rest = make_rest("Bot secret", to_fake);
  const std::string route = "/api/v8/channels/7/messages";
  auto post = [&](int n) {
    return run(rest->send_files(7, AttachmentFile{std::to_string(n) + ".png", "x"}, CreateMessage{"<l>"}));
  };
  // Lists the file name of each post in order of arrival, which tells a repeat from a new post.
  auto posted = [&] {
    std::vector<std::string> names;
    for (const auto& r : fake_->requests("POST", route)) {
      // The searched text is 10 characters long, so at + 10 is the first character of the name.
      // For filename="1.png" the closing quote lies 5 further on, and those 5 characters are
      // taken.
      auto at = r.body.find("filename=\"");
      names.push_back(r.body.substr(at + 10, r.body.find('"', at + 10) - at - 10));
    }
    return names;
  };
  // Discord's 429 body, as it often comes: no "code".
  const test::RestAnswer too_many{429, R"({"message":"You are being rate limited.","retry_after":0.2,"global":false})"};

  // The channel takes five, refuses the sixth once, then takes it: all six posted, in order.
  for (int i = 0; i < 5; ++i) fake_->answer("POST", route, {200, R"({"id":"1","channel_id":"7"})"});
  fake_->answer("POST", route, too_many);
  // Each post finishes before the next starts, so the queued answers meet them in order: five
  // successes for 1 to 5, then the 429 for 6.
  for (int n = 1; n <= 6; ++n) ASSERT_TRUE(post(n)) << n;
  // Six posts make seven requests: 6.png appears once refused and once repeated, at indexes 5 and
  // 6.
  const std::vector<std::string> in_order = {"1.png", "2.png", "3.png", "4.png", "5.png", "6.png", "6.png"};
  EXPECT_EQ(posted(), in_order);
  auto requests = fake_->requests("POST", route);
  EXPECT_GE(requests[6].at - requests[5].at, 200ms);

  // At most three repeats; then Discord's message is the error.
  for (int i = 0; i < 4; ++i) fake_->answer("POST", route, too_many);
  auto refused = post(8);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().description, "You are being rate limited.");
  EXPECT_EQ(fake_->requests("POST", route).size(), 7u + 4u);

  // An answer that spends the bucket holds the next post until the bucket resets.
  fake_->answer("POST", route,
                {200, R"({"id":"1","channel_id":"7"})", {{"X-RateLimit-Remaining", "0"}, {"X-RateLimit-Reset-After", "0.300"}}});
  ASSERT_TRUE(post(9));
  ASSERT_TRUE(post(10));
  requests = fake_->requests("POST", route);
  // Counted from the end, so the requests of the earlier parts don't matter: these are posts 9 and
  // 10.
  EXPECT_GE(requests.back().at - requests[requests.size() - 2].at, 300ms);
}

// A burst at a short test rate: the fake receives at most that many requests in any second. (The
// first second's requests are not counted: they wait behind the fake's handshakes of the
// connections beside them, on the fake's one thread, a delay of the fake's own.)
TEST_F(Rest, ABurstKeepsToTheGlobalRate) {
  constexpr unsigned rate = 5;
  RestEndpoint to_fake = endpoint();
  // A budget for this client alone, with a rate low enough to be exceeded by a few requests.
  to_fake.budget = in_process_budget(rate);
  auto rest = make_rest("Bot secret", to_fake);
  auto burst = [&](int count) {
    std::vector<std::future<DiscordResult<unsigned>>> results;
    // Each call goes to a channel of its own, so the calls don't share a channel's limit and the
    // global rate is what spaces them.
    for (int i = 0; i < count; ++i)
      results.push_back(boost::asio::co_spawn(runtime_.executor(), rest->broadcast_typing(100 + i), boost::asio::use_future));
    for (auto& result : results) {
      // A failed ASSERT leaves just this lambda, not the test, and it compiles only because the
      // lambda returns nothing.
      ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
      EXPECT_TRUE(result.get());
    }
  };
  burst(rate);  // one second's worth, on new connections
  const std::size_t before = fake_->requests().size();
  burst(2 * rate + 1);  // waits for the next second, then takes two more
  std::vector<std::chrono::steady_clock::time_point> received;
  for (const auto& request : fake_->requests()) received.push_back(request.at);
  ASSERT_EQ(received.size(), before + 2 * rate + 1);
  received.erase(received.begin(), received.begin() + static_cast<std::ptrdiff_t>(before));
  // The check below compares neighbours in time, so it needs the arrivals in time order.
  std::sort(received.begin(), received.end());
  // With a rate of 5 there are 11 arrivals, and i runs from 5 to 10. Arrival 5 must come at least
  // 1 s after arrival 0, arrival 6 after arrival 1, and so on, so six never fall within one
  // second.
  for (std::size_t i = rate; i < received.size(); ++i)
    EXPECT_GE(received[i] - received[i - rate], 1s) << i;  // so no second holds more than the rate
}

// An interaction's first answer is due within 3 s: it never waits for the request slots that
// earlier handlings' requests hold, here 16 edits Discord does not answer until their deadline.
TEST_F(Rest, AnInteractionsFirstAnswerDoesNotWaitBehindBusySlots) {
  // Long enough for the edits to be still unanswered when the callback has been answered; with a
  // short timeout they could free their slots first and the test would prove nothing.
  auto rest = make_rest("Bot secret", endpoint(10s));
  std::vector<std::future<DiscordResult<Message>>> held;
  for (int i = 0; i < 16; ++i) {
    const std::string target = "/api/v8/channels/9/messages/" + std::to_string(i + 1);
    fake_->answer("PATCH", target, {.hang = true});
    held.push_back(boost::asio::co_spawn(runtime_.executor(), rest->edit_message(9, i + 1, "{}"), boost::asio::use_future));
  }
  auto patches = [&] {
    const auto all = fake_->requests();
    return std::count_if(all.begin(), all.end(), [](const auto& r) { return r.method == "PATCH"; });
  };
  while (patches() < 16) std::this_thread::sleep_for(10ms);  // all 16 slots taken

  auto answered = run(rest->answer_interaction(5, "a-token", R"({"type":5})"));
  ASSERT_TRUE(answered) << answered.error().description;
  EXPECT_EQ(fake_->requests("POST", "/api/v8/interactions/5/a-token/callback").size(), 1u);
  // A wait of zero only looks at the state. It shows that the callback was answered while the
  // slots were taken, not after one came free.
  for (auto& edit : held) EXPECT_NE(edit.wait_for(0s), std::future_status::ready);  // still holding their slots
  // get() blocks until the edit ends, so this loop takes up the rest of the 10 s and lets the
  // edits finish before the client goes away.
  for (auto& edit : held) EXPECT_FALSE(edit.get());  // ended by their deadline
}

// A post whose answer is lost is sent again; its nonce makes Discord return the message the
// first copy created instead of creating a second one.
TEST_F(Rest, APostWhoseAnswerIsLostIsCreatedOnce) {
  auto rest = make_rest("Bot secret", endpoint());
  ASSERT_TRUE(run(rest->broadcast_typing(42)));  // leaves a pooled connection
  // The fake reads the whole post and creates its message, then closes without answering.
  fake_->answer("POST", "/api/v8/channels/42/messages", {.close_unanswered = true});
  // The last field is the nonce, which the fake uses to recognise the second copy.
  auto sent = run(rest->send_files(42, AttachmentFile{"1.png", "x"}, CreateMessage{"<l>", false, "123"}));
  ASSERT_TRUE(sent) << sent.error().description;

  const auto posts = fake_->requests("POST", "/api/v8/channels/42/messages");
  ASSERT_EQ(posts.size(), 2u);  // the same request again, on a fresh connection
  // The repeat is the same bytes, nonce and boundary included; a body built anew with another
  // nonce would create a second message.
  EXPECT_EQ(posts[0].body, posts[1].body);
  const auto messages = fake_->messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].nonce, "123");
  // The caller gets the id of the message that the unanswered first copy created. One side is a
  // number and the other text, hence the conversion.
  EXPECT_EQ(std::to_string(sent->id), messages[0].id);
}

// Without a nonce nothing tells Discord that a second copy is the first one again: a follow-up
// whose answer is lost is not sent again, and fails.
TEST_F(Rest, AFollowUpWhoseAnswerIsLostIsNotSentAgain) {
  auto rest = make_rest("Bot secret", endpoint());
  ASSERT_TRUE(run(rest->broadcast_typing(42)));  // leaves a pooled connection
  fake_->answer("POST", "/api/v8/webhooks/7/a-token", {.close_unanswered = true});
  // The payload has its third field filled here too, and still the follow-up is sent once: whether
  // to repeat depends on the kind of request, not on that field.
  auto sent = run(rest->send_followup(7, "a-token", AttachmentFile{"1.png", "x"}, CreateMessage{"<l>", false, "123"}));
  EXPECT_FALSE(sent);
  EXPECT_EQ(fake_->requests("POST", "/api/v8/webhooks/7/a-token").size(), 1u);
  // The message was created although the call failed, so a failed follow-up doesn't prove that
  // nothing was posted.
  EXPECT_EQ(fake_->messages().size(), 1u);
}

// A callback whose answer is lost goes again, and Discord refuses the copy as already
// acknowledged: the first one got through. A first callback refused so is still a failure.
TEST_F(Rest, ARefusedRepeatOfACallbackIsItsSuccess) {
  const std::string target = "/api/v8/interactions/5/a-token/callback";
  const test::RestAnswer acknowledged{400, R"({"code":40060,"message":"Interaction has already been acknowledged."})"};
  auto rest = make_rest("Bot secret", endpoint());
  ASSERT_TRUE(run(rest->broadcast_typing(42)));  // leaves a pooled connection
  // The order matters: the first copy gets no answer, the repeat gets the refusal queued next.
  fake_->answer("POST", target, {.close_unanswered = true});
  fake_->answer("POST", target, acknowledged);
  auto answered = run(rest->answer_interaction(5, "a-token", R"({"type":5})"));
  EXPECT_TRUE(answered) << answered.error().description;
  EXPECT_EQ(fake_->requests("POST", target).size(), 2u);

  // The same refusal, but now as the answer to a first attempt. No earlier copy of this call can
  // have got through, so it has to be reported.
  fake_->answer("POST", target, acknowledged);
  answered = run(rest->answer_interaction(5, "a-token", R"({"type":5})"));
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error().description, "Interaction has already been acknowledged.");
}

// Discord's TLS context with its sessions: a second connection to the same host resumes the
// first one's session instead of a full handshake.
TEST_F(Rest, SecondConnectionResumesTheSession) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  // A context of its own starts without sessions. The suite's shared tls_ may already hold some,
  // and the first connection could then resume one.
  auto tls = new_tls();
  const std::string peer = "127.0.0.1:" + std::to_string(fake_->port());
  auto connect_and_ask = [&]() -> asio::awaitable<bool> {
    net::Connection connection(own_strand(co_await asio::this_coro::executor));
    // Captures connection by reference, which holds because the outer coroutine awaits these steps
    // to the end before its locals go.
    auto steps = [&]() -> asio::awaitable<bool> {
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      const std::vector endpoints{asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), fake_->port())};
      // A false result means no error, here and for start_tls.
      EXPECT_FALSE(co_await connection.connect(endpoints, deadline));
      EXPECT_FALSE(co_await connection.start_tls(*tls, "127.0.0.1", peer, deadline));
      // The whole answer is read: TLS 1.3 grants sessions after the handshake.
      http::request<http::empty_body> request{http::verb::get, "/api/v8/gateway", 11};
      request.set(http::field::host, "127.0.0.1");
      request.set(http::field::authorization, "Bot secret");
      co_await http::async_write(connection.tls(), request, asio::use_awaitable);
      http::response<http::string_body> response;
      co_await http::async_read(connection.tls(), connection.buffer(), response, asio::use_awaitable);
      EXPECT_EQ(response.result_int(), 200u);
      co_return SSL_session_reused(connection.tls().native_handle()) == 1;
    };
    co_return co_await on_strand(connection.strand(), steps(), false);
  };
  // The order is the test: the first connection makes a full handshake and leaves one session,
  // which the second then resumes.
  EXPECT_FALSE(run(connect_and_ask()));
  EXPECT_EQ(tls->sessions().size(), 1u);
  EXPECT_TRUE(run(connect_and_ask()));
}

TEST_F(Rest, SafeForConcurrentUse) {
  auto rest = make_rest("Bot secret", endpoint());
  // More than the 16 request slots, so some edits have to wait for others to finish.
  constexpr int tasks = 24;
  std::vector<std::future<DiscordResult<Message>>> results;
  for (int i = 0; i < tasks; ++i)
    results.push_back(boost::asio::co_spawn(runtime_.executor(), rest->edit_message(9, i + 1, "{}"),
                                            boost::asio::use_future));
  for (int i = 0; i < tasks; ++i) {
    ASSERT_EQ(results[i].wait_for(20s), std::future_status::ready);
    auto message = results[i].get();
    ASSERT_TRUE(message) << message.error().description;
    // Each edit names its own message, so an answer delivered to the wrong caller would show as a
    // wrong id.
    EXPECT_EQ(message->id, static_cast<Snowflake>(i + 1));
  }
  // One request per edit: none was lost, and none was sent twice.
  EXPECT_EQ(fake_->requests().size(), static_cast<std::size_t>(tasks));
}

TEST_F(Rest, CountsEachAttemptByRouteAndStatusClassAndEach429ByItsScope) {
  // These counters belong to the process and keep what earlier tests added, so the test compares
  // differences with the values read here.
  auto& m = metrics::bot();
  auto& typing = m.rest_requests[static_cast<std::size_t>(metrics::RestRoute::typing)];
  const auto ok_before = typing[metrics::StatusClass::success].value();
  const auto refused_before = typing[metrics::StatusClass::client_error].value();
  const auto none_before = typing[metrics::StatusClass::none].value();
  const auto shared_before = m.rate_limited[metrics::RateLimitScope::shared].value();
  const auto user_before = m.rate_limited[metrics::RateLimitScope::user].value();
  const double waited_before = m.rate_limit_wait.seconds();

  auto rest = make_rest("Bot secret", endpoint());
  fake_->answer("POST", "/api/v8/channels/6/typing",
                {429, R"({"message":"slow down","retry_after":0.2,"global":false})", {{"X-RateLimit-Scope", "shared"}}});
  ASSERT_TRUE(run(rest->broadcast_typing(6)));
  // One call made two attempts: the 429 counts as a client error and the 204 after it as a
  // success.
  EXPECT_EQ(typing[metrics::StatusClass::client_error].value() - refused_before, 1u);
  EXPECT_EQ(typing[metrics::StatusClass::success].value() - ok_before, 1u);
  EXPECT_EQ(m.rate_limited[metrics::RateLimitScope::shared].value() - shared_before, 1u);
  // The refusal is counted under the scope its header names and under no second one.
  EXPECT_EQ(m.rate_limited[metrics::RateLimitScope::user].value(), user_before);
  // The wait asked for is 0.2 s; the lower bound leaves some room for how it is measured.
  EXPECT_GE(m.rate_limit_wait.seconds() - waited_before, 0.15);

  // No answer at all: nothing listens on a port just given back.
  auto nowhere = endpoint(1s);
  {
    boost::asio::io_context context;
    // Port 0 lets the system choose a free port. The acceptor closes at the end of the block,
    // before the call below uses the number.
    boost::asio::ip::tcp::acceptor taken{context, {boost::asio::ip::make_address("127.0.0.1"), 0}};
    nowhere.port = taken.local_endpoint().port();
  }
  // The temporary client lives until the whole expression is done, and run() waits within it, so
  // the coroutine doesn't outlive its client.
  EXPECT_FALSE(run(make_rest("Bot secret", nowhere)->broadcast_typing(6)));
  EXPECT_EQ(typing[metrics::StatusClass::none].value() - none_before, 1u);
}

}  // namespace
}  // namespace corvane::discord
