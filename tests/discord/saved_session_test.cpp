// The saved session's text form, byte for byte, and the refusal of every other text.
#include "discord/saved_session.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace corvane::discord {
namespace {

// Reads in binary mode so that the comparison sees the stored bytes with no newline translation.
// If the file can't be opened the result is empty, and the first expectation of the round trip
// fails.
std::string fixture() {
  std::ifstream in{std::string(CORVANE_SOURCE_DIR) + "/tests/discord/data/saved_session.json", std::ios::binary};
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// These values must match the fixture file. The quote in the session id needs escaping in JSON,
// the time has a part below one second, and the last id is the largest that 64 bits hold.
SavedSession example() {
  return SavedSession{"abc\"123", 42, "wss://resume.example/?x=1", ApiVersion::v10,
                      std::chrono::system_clock::time_point{std::chrono::milliseconds{1'700'000'000'123}},
                      {1002, 18446744073709551615u}};
}

TEST(SavedSession, EncodesToTheFixtureAndBack) {
  EXPECT_EQ(encode(example()), fixture());
  auto decoded = decode_saved_session(fixture());
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(*decoded, example());

  // Zero, an empty address and an empty list are values a save may hold, so they must survive the
  // round trip; an empty session_id is refused in the table below.
  SavedSession bare{"s", 0, "", ApiVersion::v8, {}, {}};
  EXPECT_EQ(encode(bare),
            R"({"format":1,"session_id":"s","sequence":0,"resume_url":"","api_version":8,"saved_at":0,"handled":[]})"
            "\n");
  auto bare_decoded = decode_saved_session(encode(bare));
  ASSERT_TRUE(bare_decoded);
  EXPECT_EQ(*bare_decoded, bare);
}

TEST(SavedSession, AnyOtherTextIsAnError) {
  const std::string whole = fixture();
  // Copies the fixture text with the value of one member replaced. The member must be present,
  // since a failed find is not checked. The 3 counts the two quotes and the colon, so for "format"
  // the value starts 6 + 3 = 9 characters after the match.
  auto with = [&](std::string_view member, std::string_view value) {
    std::string text = whole;
    const auto at = text.find("\"" + std::string(member) + "\":") + member.size() + 3;
    // A value ends at the next comma or brace. For an array the search starts at its closing
    // bracket, or the comma between the two ids would end it too early.
    const auto end = text.find_first_of(",}", text[at] == '[' ? text.find(']', at) : at);
    return text.replace(at, end - at, value);
  };
  struct Case {
    std::string text;
    // Only the start of the message, as the loop compares no more characters than this holds.
    std::string error;
  } cases[] = {
      {"", "not JSON"},
      {whole.substr(0, whole.size() / 2), "not JSON"},  // a write cut short
      {whole + "x", "not JSON"},
      {"[]", "not a JSON object"},
      {with("format", "2"), "not of format 1"},
      {with("session_id", "\"\""), "no session_id"},
      {with("session_id", "7"), "no session_id"},
      {with("sequence", "-1"), "no sequence"},
      {with("sequence", "\"42\""), "no sequence"},
      {with("resume_url", "null"), "no resume_url"},
      {with("api_version", "9"), "no api_version of 8 or 10"},
      {with("saved_at", "1e3"), "no saved_at"},
      {with("saved_at", "9223372036854775807"), "no saved_at"},  // beyond the clock
      {with("handled", "{}"), "no handled array"},
      {with("handled", "[1002]"), "a handled id that is not a decimal string"},
      {with("handled", R"(["12a"])"), "a handled id that is not a decimal string"},
      {with("handled", R"(["18446744073709551616"])"), "a handled id that is not a decimal string"},
      // JSON that reads to the same value, but not as a save writes it.
      {with("handled", R"(["1002","0018446744073709551615"])"), "not in the form a save writes"},
      {with("sequence", "42 "), "not in the form a save writes"},
      {with("session_id", R"("abc\"\u0031\u00323")"), "not in the form a save writes"},
      {R"({"session_id":"s","format":1,"sequence":0,"resume_url":"","api_version":8,"saved_at":0,"handled":[]})" "\n",
       "not in the form a save writes"},
      {with("handled", R"(["1002","18446744073709551615"],"extra":1)"), "not in the form a save writes"},
      {whole.substr(0, whole.size() - 1), "not in the form a save writes"},  // no line feed
  };
  for (const auto& c : cases) {
    auto decoded = decode_saved_session(c.text);
    ASSERT_FALSE(decoded) << c.text;
    EXPECT_EQ(decoded.error().substr(0, c.error.size()), c.error) << c.text;
  }
}

// Save and load agree on one bound: a save past it keeps the newest ids, and the next start reads
// it; a text past it is not one a save wrote.
TEST(SavedSession, ASaveKeepsTheNewestHandledIdsWithinTheBoundThatLoadAccepts) {
  SavedSession many = example();
  many.handled.clear();
  // The ids go in oldest first, so the three that don't fit are 1, 2 and 3, and the first one kept
  // is 4.
  for (Snowflake id = 1; id <= max_saved_handled + 3; ++id) many.handled.push_back(id);
  auto decoded = decode_saved_session(encode(many));
  ASSERT_TRUE(decoded) << decoded.error();
  ASSERT_EQ(decoded->handled.size(), max_saved_handled);
  EXPECT_EQ(decoded->handled.front(), 4u);
  EXPECT_EQ(decoded->handled.back(), max_saved_handled + 3);

  std::string over = encode(*decoded);
  // The decoded session already holds the maximum, so one more id makes the text too long while
  // its form stays that of a save. The 11 is the length of the searched text, which puts the new
  // id first in the array.
  over.insert(over.find(R"("handled":[)") + 11, R"("1",)");
  auto refused = decode_saved_session(over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "more handled ids than a save holds");
}

}  // namespace
}  // namespace corvane::discord
