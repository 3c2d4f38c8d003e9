// Parser results and helpers that the process tests do not show: the token's value and index,
// path components, and the similarity behind suggestions.
#include "main/command_line.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace corvane::cli {
namespace {

Outcome parse_args(std::vector<std::string_view> args) { return parse(args); }

TEST(Parse, TokenValueAndIndex) {
  struct Case {
    std::vector<std::string_view> args;
    std::string_view token;
    std::size_t index;
  };
  const std::vector<Case> cases = {
      {{"corvane", "abc"}, "abc", 1},
      {{"corvane", "--", "-V"}, "-V", 2},
      {{"corvane", "  Bot x  "}, "  Bot x  ", 1},  // passed on unchanged
      {{"corvane", ""}, "", 1},
      {{"corvane", "-"}, "-", 1},
  };
  for (const Case& c : cases) {
    const Outcome o = parse_args(c.args);
    ASSERT_EQ(o.kind, Outcome::Kind::run) << c.args.back();
    EXPECT_EQ(o.token, c.token);
    EXPECT_EQ(o.token_index, c.index);
    EXPECT_EQ(o.exit_status(), 0);
  }
  EXPECT_EQ(parse_args({}).kind, Outcome::Kind::error);  // no argv[0] at all
  EXPECT_EQ(parse_args({}).exit_status(), 1);
}

// Arbitrary argument bytes: every outcome is well formed, and a run carries its argument.
TEST(Parse, AnyBytesGiveAWellFormedOutcome) {
  const std::string alphabet = "-hVx= \xc3\xa9\xff\xe2\x82";
  std::mt19937 random(12345);
  for (int round = 0; round < 20'000; ++round) {
    std::vector<std::string> storage(1 + random() % 4);
    for (auto& arg : storage)
      for (std::size_t n = random() % 6; n > 0; --n) arg += alphabet[random() % alphabet.size()];
    const std::vector<std::string_view> args(storage.begin(), storage.end());
    const Outcome o = parse(args);
    if (o.kind == Outcome::Kind::run) {
      ASSERT_LT(o.token_index, args.size());
      ASSERT_GE(o.token_index, 1u);
      ASSERT_EQ(o.token, args[o.token_index]);
    } else {
      ASSERT_FALSE(render(o.message, true).empty());
      ASSERT_EQ(render(o.message, false).back(), '\n');
    }
  }
}

TEST(ExecutableName, LastComponentWhenUtf8) {
  struct Case {
    std::string_view program;
    std::optional<std::string_view> name;
  };
  const std::vector<Case> cases = {
      {"/opt/bot/mybot", "mybot"}, {"mybot", "mybot"},     {"bin/mybot/", "mybot"},
      {"bin/mybot/.", "mybot"},    {"./a b", "a b"},       {"/x/\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
      {"", std::nullopt},          {"/", std::nullopt},    {".", std::nullopt},
      {"a/..", std::nullopt},      {"/x/\xff", std::nullopt}, {"/x/\xc0\xaf", std::nullopt},
      {"\xed\xa0\x80", std::nullopt},  // an encoded surrogate is not UTF-8
  };
  for (const Case& c : cases) EXPECT_EQ(executable_name(c.program), c.name) << c.program;
}

TEST(ErrorColour, TerminalAndTerm) {
  EXPECT_TRUE(colour_errors(true, "xterm"));
  EXPECT_TRUE(colour_errors(true, nullptr));
  EXPECT_TRUE(colour_errors(true, "dumb-ish"));
  EXPECT_FALSE(colour_errors(true, "dumb"));
  EXPECT_FALSE(colour_errors(false, "xterm"));
}

TEST(JaroWinkler, KnownValues) {
  struct Case {
    std::string_view a, b;
    double expected;
  };
  const std::vector<Case> cases = {
      {"MARTHA", "MARHTA", 0.961111}, {"DWAYNE", "DUANE", 0.84},  {"DIXON", "DICKSONX", 0.813333},
      {"hepl", "help", 0.933333},     {"ver", "version", 0.866667}, {"token", "help", 0.0},
      {"", "", 1.0},                  {"a", "", 0.0},
      // Winkler's bonus counts at most four common leading characters.
      {"versionxxxxxxxxxx", "version", 0.882353},
      // Characters, not bytes: "é" against "e" matches nothing.
      {"\xc3\xa9", "e", 0.0},
  };
  for (const Case& c : cases)
    EXPECT_NEAR(jaro_winkler(c.a, c.b), c.expected, 1e-5) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace corvane::cli
