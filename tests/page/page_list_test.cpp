/*
 * Checks how a work's page list is read from an API answer, and which strings pass as artwork
 * numbers. Small helpers build the JSON, which goes to read_page_list with an HTTP status, the
 * page count of the record and the number of pages wanted. The result is either the leading pages'
 * image addresses or an error text, compared word for word.
 */
#include "page/page_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::page {
namespace {

// The arguments go into the JSON unescaped, so they must hold no quotes or backslashes.
std::string entry(const std::string& regular, const std::string& original = "o") {
  return R"({"urls":{"thumb_mini":"t","small":"s","regular":")" + regular + R"(","original":")" + original +
         R"("},"width":1,"height":1})";
}

std::string answer(const std::string& list) { return R"({"error":false,"message":"","body":[)" + list + "]}"; }

TEST(PageList, TheFirstPagesInOrder) {
  const std::string three = answer(entry("r0", "o0") + "," + entry("r1", "o1") + "," + entry("r2", "o2"));
  using Pages = std::vector<PageImages>;
  // A failed read is reported here and becomes an empty list, so the error is never dereferenced
  // as a value.
  auto pages = [](unsigned status, std::string_view body, std::uint64_t count, std::size_t wanted) {
    auto read = read_page_list(status, body, count, wanted);
    EXPECT_TRUE(read) << body << ": " << (read ? "" : read.error());
    return read ? *read : Pages{};
  };
  EXPECT_EQ(pages(200, three, 3, 3), (Pages{{"r0", "o0"}, {"r1", "o1"}, {"r2", "o2"}}));
  EXPECT_EQ(pages(200, three, 3, 2), (Pages{{"r0", "o0"}, {"r1", "o1"}}));
  // Wanting 5 of 3 listed pages is no error: all three come back.
  EXPECT_EQ(pages(200, three, 2, 5).size(), 3u);  // more listed than the record said
  // An original that is not there is left empty: the regular image stands in for it.
  EXPECT_EQ(pages(200, answer(R"({"urls":{"regular":"r0","original":null}})"), 1, 1), (Pages{{"r0", ""}}));
}

TEST(PageList, WhyNot) {
  struct Case {
    unsigned status;
    std::string body;
    std::string why;
  };
  // Each case runs with a count of 2. The 404 body alone would give "1 pages listed of 2", so its
  // text shows that the status is judged first. Pages count from 0: a bad second entry is "page
  // 1".
  const Case cases[] = {
      {404, answer(entry("r0")), "status 404"},
      {200, "<html>", "not JSON: expected value at line 1 column 1"},
      {200, "[]", "not a JSON object"},
      {200, R"({"body":[]})", "no \"error\" member"},
      {200, R"({"error":true,"message":"Work has been deleted","body":[]})", "pixiv's error: Work has been deleted"},
      {200, R"({"error":true,"body":[]})", "pixiv's error"},
      {200, R"({"error":false,"body":{}})", "no list of pages"},
      {200, answer(entry("r0")), "1 pages listed of 2"},
      {200, answer(entry("r0") + R"(,{"urls":{"regular":null}})"), "page 1 has no regular image"},
      {200, answer(entry("r0") + R"(,{"urls":{"regular":""}})"), "page 1 has no regular image"},
      {200, answer(entry("r0") + R"(,{})"), "page 1 has no regular image"},
  };
  for (const Case& c : cases) {
    auto read = read_page_list(c.status, c.body, 2, 2);
    ASSERT_FALSE(read) << c.body;
    EXPECT_EQ(read.error(), c.why) << c.body;
  }
}

TEST(PageList, OnlyANumberNamesAWork) {
  EXPECT_TRUE(artwork_number("120000001"));
  EXPECT_TRUE(artwork_number("0"));
  // The last string is all digits, but at 21 it is longer than any unsigned 64-bit number, which
  // has at most 20.
  for (std::string bad : {std::string(), std::string("12a"), std::string("../1"), std::string("1/pages"),
                          std::string("1?x"), std::string(" 1"), std::string(21, '1')})
    EXPECT_FALSE(artwork_number(bad)) << bad;
}

}  // namespace
}  // namespace corvane::page
