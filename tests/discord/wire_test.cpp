/*
 * Checks the strings and bytes that the bot exchanges with Discord, and the limiter that decides
 * when a request may go. The tests call the functions directly, with no network and no waiting.
 * Most are tables of input and expected result, with the input printed on a failure so that the
 * row can be found. The multipart tests compare whole bodies or frames, because a single misplaced
 * line break changes how a body splits into parts. The limiter is handed each point in time as an
 * argument, so a test moves its clock by passing a later one.
 */
#include "discord/rate_limit.h"
#include "discord/rest.h"
#include "discord/wire.h"

#include <gtest/gtest.h>

namespace corvane::discord {
namespace {

// Trimming comes before the look for a prefix, so " Bot abc " does not get a second one. The
// prefix counts only with its exact case and its space: "bot abc" and "Botabc" are both taken as
// bare tokens.
TEST(TokenForm, TrimsUnicodeWhiteSpaceAndPrefixesBot) {
  struct Case {
    std::string_view token, credential;
  } cases[] = {
      {"abc", "Bot abc"},
      {"  abc\t\n", "Bot abc"},
      {"\u00a0\u2003abc\u3000\u0085", "Bot abc"},  // no-break, em and ideographic spaces, NEL
      {"Bot abc", "Bot abc"},
      {" Bot abc ", "Bot abc"},
      {"bot abc", "Bot bot abc"},
      {"Bot", "Bot Bot"},
      {"Botabc", "Bot Botabc"},
      {"a b", "Bot a b"},
      {"\u200babc", "Bot \u200babc"},  // zero-width space is not White_Space
      {"", "Bot "},
      {"   ", "Bot "},
      {"\xff abc \xfe", "Bot \xff abc \xfe"},  // invalid UTF-8 is kept, never read past
  };
  for (const auto& c : cases) EXPECT_EQ(token_form(c.token), c.credential) << c.token;
}

// The id is the text before the first dot, decoded from base64 with or without padding. White
// space and a "Bot " prefix around the token are dropped first. The decoded text must be a decimal
// number above zero that fits in 64 bits; anything else gives no id rather than a wrong one.
TEST(TokenForm, BotUserIdIsTheFirstPartDecoded) {
  struct Case {
    std::string_view token;
    std::optional<Snowflake> id;
  } cases[] = {
      {"ODAzNTExMTAyMjQ2Nzg5MTI.GhJk1a.signature", 80351110224678912},
      {" Bot ODAzNTExMTAyMjQ2Nzg5MTI.GhJk1a.signature\n", 80351110224678912},
      {"ODAzNTExMTAyMjQ2Nzg5MTI=.x.y", 80351110224678912},  // padded
      {"MQ", 1},                                              // no other parts
      {"MTg0NDY3NDQwNzM3MDk1NTE2MTU.x.y", 18446744073709551615u},
      {"MTg0NDY3NDQwNzM3MDk1NTE2MTY.x.y", std::nullopt},  // one past the largest id
      {"MTJh.x.y", std::nullopt},                          // "12a"
      {"MA.x.y", std::nullopt},                            // "0"
      {"tok3n", std::nullopt},
      {"@@@@.x.y", std::nullopt},
      {"====.x.y", std::nullopt},
      {".x.y", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(bot_user_id(c.token), c.id) << c.token;
}

// A line break inside a value would end the header early. Bytes from 0x80 up are not control
// characters here and pass.
TEST(HeaderValue, RejectsControlCharactersButTab) {
  EXPECT_TRUE(valid_header_value("Bot a\tb \x80\xff"));
  EXPECT_FALSE(valid_header_value("Bot a\nb"));
  EXPECT_FALSE(valid_header_value("Bot a\rb"));
  // The length is given because a view made from the literal alone would stop at the NUL and never
  // contain it.
  EXPECT_FALSE(valid_header_value(std::string_view("Bot \0", 5)));
  EXPECT_FALSE(valid_header_value("Bot \x7f"));
}

TEST(Multipart, BodyByteForByte) {
  // The name holds a quote, a backslash, a carriage return and a line feed, and the expected head
  // has a backslash before each. The data holds a NUL, so its length of 12 is spelled out; without
  // it the string would end after 6 bytes.
  AttachmentFile file{"12\"3\\\r\n.png", std::string("\x89PNG\r\n\0bytes", 12)};
  // Quotes in the content are escaped for JSON, while the angle brackets, the ampersand and the
  // UTF-8 bytes of the accented letter go out as they are.
  CreateMessage payload{"<https://example.test/a?b=\"c\"&d=\u00e9>", false, "16021855066848813617"};
  std::string expected =
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"0\"; filename=\"12\\\"3\\\\\\\r\\\n.png\"\r\n"
      "\r\n" +
      std::string("\x89PNG\r\n\0bytes", 12) +
      "\r\n"
      "--XyZ\r\n"
      "Content-Disposition: form-data; name=\"payload_json\"\r\n"
      "\r\n"
      "{\"allowed_mentions\":{\"parse\":[]},\"nonce\":\"16021855066848813617\",\"enforce_nonce\":true,"
      "\"content\":\"<https://example.test/a?b=\\\"c\\\"&d=\u00e9>\",\"tts\":false}\r\n"
      "--XyZ--\r\n";
  EXPECT_EQ(multipart_body("XyZ", file, payload), expected);
}

// Several files, each under its own part name, and none at all: a text message such as a reply,
// whose payload pings no one, not even the author it replies to.
TEST(Multipart, SeveralFilesOrNone) {
  const std::vector<AttachmentFile> files = {{"1_p0.png", "ab"}, {"1_p1.png", "c"}};
  const CreateMessage payload{"<l>", false, "7"};
  // Puts a body together in sending order: each head, then its file's data, then the tail. The
  // frames carry the line breaks between parts, so nothing is added here. There must be a head for
  // each file.
  auto joined = [](const MultipartFrames& frames, const std::vector<AttachmentFile>& with) {
    std::string body;
    for (std::size_t i = 0; i < with.size(); ++i) body += frames.heads[i] + with[i].data;
    return body + frames.tail;
  };
  const std::string tail =
      "--B\r\nContent-Disposition: form-data; name=\"payload_json\"\r\n\r\n" + payload_json(payload) + "\r\n--B--\r\n";
  EXPECT_EQ(joined(multipart_frames("B", files, payload, ApiVersion::v10), files),
            "--B\r\nContent-Disposition: form-data; name=\"files[0]\"; filename=\"1_p0.png\"\r\n\r\nab\r\n"
            "--B\r\nContent-Disposition: form-data; name=\"files[1]\"; filename=\"1_p1.png\"\r\n\r\nc\r\n" + tail);
  // The second head begins with the line break that ends the first file's data. The part name
  // depends on the API version: "1" in v8, "files[1]" in v10.
  EXPECT_EQ(multipart_frames("B", files, payload, ApiVersion::v8).heads[1],
            "\r\n--B\r\nContent-Disposition: form-data; name=\"1\"; filename=\"1_p1.png\"\r\n\r\n");
  // The one-file frame is the same bytes as the general one.
  const MultipartFrame one = multipart_frame("B", "1_p0.png", payload);
  EXPECT_EQ(one.head + "ab" + one.tail, joined(multipart_frames("B", {files[0]}, payload, ApiVersion::v8), {files[0]}));

  CreateMessage reply{"<l>: not found on pixiv", false, "9"};
  // Setting this adds two things to the payload: the message_reference, with the id as a string,
  // and replied_user as false. Because fail_if_not_exists is false, the message is still posted
  // when the one it answers is gone.
  reply.reply_to = 42;
  // With no files there is no data to close, so the tail starts directly with the boundary and not
  // with a line break.
  const MultipartFrames text = multipart_frames("B", {}, reply, ApiVersion::v8);
  EXPECT_TRUE(text.heads.empty());
  EXPECT_EQ(text.tail,
            "--B\r\nContent-Disposition: form-data; name=\"payload_json\"\r\n\r\n"
            R"({"allowed_mentions":{"parse":[],"replied_user":false},"message_reference":{"message_id":"42",)"
            R"("fail_if_not_exists":false},"nonce":"9","enforce_nonce":true,"content":"<l>: not found on pixiv","tts":false})"
            "\r\n--B--\r\n");
}

TEST(Multipart, RandomBoundariesDiffer) {
  std::string a = random_boundary(), b = random_boundary();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  // Hex digits alone mean that the boundary needs no quoting in a header.
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(Refusal, MessageOfDiscordsErrorObjectElseFallback) {
  struct Case {
    std::string_view body, text;
    // When set, a body without a "code" still gives its message; otherwise an integer "code" is
    // required. In both cases "message" must be a string, or the fallback text is used.
    bool rate_limited = false;
  } cases[] = {
      {R"({"code":50013,"message":"Missing Permissions"})", "Missing Permissions"},
      {R"({"message":"You are being rate limited.","retry_after":1.5,"global":false,"code":0})",
       "You are being rate limited."},
      {R"({"message":"no code"})", undecodable_error},
      // A 429 body often has no "code".
      {R"({"message":"You are being rate limited.","retry_after":0.5,"global":false})",
       "You are being rate limited.", true},
      {R"({"retry_after":0.5})", undecodable_error, true},
      {"<html>Too Many Requests</html>", undecodable_error, true},
      {R"({"code":"1","message":"code not an integer"})", undecodable_error},
      {R"({"code":1,"message":2})", undecodable_error},
      {R"(["code",1])", undecodable_error},
      {"<html>Bad Gateway</html>", undecodable_error},
      {"", undecodable_error},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_refusal(c.body, c.rate_limited), c.text) << c.body;
}

TEST(MessageObject, ReadsSnowflakeStrings) {
  auto message = decode_message(
      R"({"id":"18446744073709551615","channel_id":"81384788765712384","content":".p x","author":{}})");
  ASSERT_TRUE(message);
  // The largest 64-bit value shows that the id is read as an integer: a double would round it up
  // to 2^64.
  EXPECT_EQ(message->id, 18446744073709551615u);
  EXPECT_EQ(message->channel_id, 81384788765712384u);
  EXPECT_EQ(message->content, ".p x");

  // Each text must be refused as a whole. The ids here are missing, not digits, one past 64 bits,
  // negative or empty, and one content is a number.
  for (std::string_view bad : {R"({"id":"1"})", R"({"id":"x","channel_id":"2"})",
                               R"({"id":"18446744073709551616","channel_id":"2"})",
                               R"({"id":"-1","channel_id":"2"})", R"({"id":"","channel_id":"2"})",
                               R"({"id":"1","channel_id":"2","content":5})", "[]", "not json"})
    EXPECT_FALSE(decode_message(bad)) << bad;
}

TEST(GatewayBotAnswer, ReadsTheShardsAndTheSessionStartLimit) {
  auto bot = decode_gateway_bot(
      R"({"url":"wss://gateway.discord.gg","shards":9,"session_start_limit":)"
      R"({"total":1000,"remaining":999,"reset_after":14400000,"max_concurrency":16}})");
  ASSERT_TRUE(bot) << bot.error();
  EXPECT_EQ(bot->url, "wss://gateway.discord.gg");
  EXPECT_EQ(bot->shards, 9u);
  EXPECT_EQ(bot->session_start_limit.total, 1000u);
  EXPECT_EQ(bot->session_start_limit.remaining, 999u);
  // The limit's reset_after is in milliseconds, so 14400000 is four hours.
  EXPECT_EQ(bot->session_start_limit.reset_after, std::chrono::milliseconds(14'400'000));
  EXPECT_EQ(bot->session_start_limit.max_concurrency, 16u);

  // What is missing or unusable is named; no shard and no bucket cannot be.
  const std::string limit = R"({"total":1000,"remaining":0,"reset_after":0,"max_concurrency":1})";
  // The reason names the member at fault, with its parent when it is nested. Text that isn't JSON
  // has no message of its own and is reported as lacking "url". The shard count 4294967296 is
  // 2^32, one more than 32 bits hold, and 1.5 fails because a reset time must be whole
  // milliseconds.
  struct Case {
    std::string json, why;
  } cases[] = {
      {"not json", R"(without a "url" member)"},
      {R"({"url":7,"shards":1,"session_start_limit":)" + limit + "}", R"(without a "url" member)"},
      {R"({"url":"wss://g","session_start_limit":)" + limit + "}", R"(without a usable "shards" member)"},
      {R"({"url":"wss://g","shards":0,"session_start_limit":)" + limit + "}", R"(without a usable "shards" member)"},
      {R"({"url":"wss://g","shards":4294967296,"session_start_limit":)" + limit + "}",
       R"(without a usable "shards" member)"},
      {R"({"url":"wss://g","shards":1})", R"(without a "session_start_limit" object)"},
      {R"({"url":"wss://g","shards":1,"session_start_limit":{"total":1,"remaining":-1,"reset_after":0,"max_concurrency":1}})",
       R"(without a usable "session_start_limit"."remaining" member)"},
      {R"({"url":"wss://g","shards":1,"session_start_limit":{"total":1,"remaining":1,"reset_after":0,"max_concurrency":0}})",
       R"(without a usable "session_start_limit"."max_concurrency" member)"},
      {R"({"url":"wss://g","shards":1,"session_start_limit":{"total":1,"remaining":1,"reset_after":1.5,"max_concurrency":1}})",
       R"(without a usable "session_start_limit"."reset_after" member)"},
  };
  for (const auto& c : cases) {
    auto bad = decode_gateway_bot(c.json);
    ASSERT_FALSE(bad) << c.json;
    EXPECT_EQ(bad.error(), c.why) << c.json;
  }
}

TEST(RateLimiter, WaitsForAnEmptyBucketUntilItResets) {
  using namespace std::chrono_literals;
  RateLimiter limiter;
  // A route is a key and a major parameter, here the channel. Both routes share the key, so only
  // the channel tells them apart.
  Route typing{"POST /channels/{channel}/typing", "1"}, other_channel{typing.key, "2"};
  auto t0 = RateLimiter::Clock::time_point{} + 1h;
  // An empty result means that the request may go now; otherwise the result is the time to wait
  // for. Nothing is known about this route yet, so it goes.
  EXPECT_FALSE(limiter.acquire(typing, t0));
  limiter.update(typing, 204, {.remaining = 1, .reset_after = 2.0, .bucket = "b1"}, t0);
  EXPECT_FALSE(limiter.acquire(typing, t0));              // takes the last slot
  EXPECT_EQ(limiter.acquire(typing, t0 + 1s), t0 + 2s);   // none left until the reset
  EXPECT_FALSE(limiter.acquire(other_channel, t0 + 1s));  // another major parameter
  // The reset time itself counts as reset: the answer at t0 gave 2 s, and at exactly t0 + 2 s the
  // request may go.
  EXPECT_FALSE(limiter.acquire(typing, t0 + 2s));         // reset
}

TEST(RateLimiter, TooManyRequestsBlocksTheBucketOrEverything) {
  using namespace std::chrono_literals;
  RateLimiter limiter;
  Route edit{"PATCH /channels/{channel}/messages/{id}", "1"}, typing{"POST /channels/{channel}/typing", "1"};
  auto t0 = RateLimiter::Clock::time_point{} + 1h;
  // This answer names no bucket and no remaining count, so retry_after alone blocks the route,
  // until t0 + 500 ms. The typing route of the same channel stays open.
  limiter.update(edit, 429, {.retry_after = 0.5}, t0);
  EXPECT_EQ(limiter.acquire(edit, t0), t0 + 500ms);
  EXPECT_FALSE(limiter.acquire(typing, t0));
  limiter.update(typing, 429, {.global = true, .retry_after = 3.0}, t0);
  // The edit route's own block ended at 500 ms, so at 1 s only the global one, reported on the
  // typing route, can hold it back until t0 + 3 s.
  EXPECT_EQ(limiter.acquire(edit, t0 + 1s), t0 + 3s);
  EXPECT_FALSE(limiter.acquire(edit, t0 + 3s));
}

TEST(RateLimiter, RoutesSharingABucketShareItsLimit) {
  using namespace std::chrono_literals;
  RateLimiter limiter;
  Route a{"A", "1"}, b{"B", "1"};
  auto t0 = RateLimiter::Clock::time_point{} + 1h;
  // Both answers name the same bucket for the same major parameter, with nothing left for 1 s, so
  // each route then has to wait until t0 + 1 s.
  limiter.update(a, 200, {.remaining = 0, .reset_after = 1.0, .bucket = "shared"}, t0);
  limiter.update(b, 200, {.remaining = 0, .reset_after = 1.0, .bucket = "shared"}, t0);
  EXPECT_EQ(limiter.acquire(a, t0), t0 + 1s);
  EXPECT_EQ(limiter.acquire(b, t0), t0 + 1s);
}

TEST(RateLimiter, SecondsFromHeaders) {
  EXPECT_EQ(parse_seconds("0.250"), 0.25);
  EXPECT_EQ(parse_seconds("3"), 3.0);
  EXPECT_FALSE(parse_seconds("-1"));
  EXPECT_FALSE(parse_seconds("1s"));
  EXPECT_FALSE(parse_seconds("nan"));
  EXPECT_FALSE(parse_seconds(""));
  // A number too large is cut to one day, 24 * 3600 = 86400 seconds, instead of being refused like
  // the malformed texts above.
  EXPECT_EQ(parse_seconds("1e300"), 86'400.0);
}

}  // namespace
}  // namespace corvane::discord
