#include "state/text_file.h"

#include <gtest/gtest.h>

#include <vector>

namespace siteward {
namespace {

TEST(Utf8Test, ValidPrefixStopsAtTheFirstMalformedSequence) {
  struct Case {
    std::string text;
    std::size_t valid;
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"plain ASCII\x7f", 12},
      {"\xC3\xA9", 2},          // é
      {"\xE2\x82\xAC", 3},      // €
      {"\xF0\x9F\x98\x80", 4},  // 😀
      {"\xF4\x8F\xBF\xBF", 4},  // U+10FFFF, the last code point
      {"a\x80", 1},             // continuation byte alone
      {"a\xC3", 1},             // cut off
      {"a\xE2\x82", 1},         // cut off
      {"\xC0\xAF", 0},          // overlong "/"
      {"\xC1\xBF", 0},          // overlong
      {"\xE0\x9F\xBF", 0},      // overlong three-byte form
      {"\xF0\x8F\xBF\xBF", 0},  // overlong four-byte form
      {"\xED\xA0\x80", 0},      // surrogate U+D800
      {"\xED\x9F\xBF", 3},      // U+D7FF, just below the surrogates
      {"\xF4\x90\x80\x80", 0},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 0},  // no such lead byte
      {"\xFF", 0},
      {"ok\xC3\xA9\xE2\x28\xA1", 4},  // bad second continuation
  };
  for (const auto& c : cases) {
    EXPECT_EQ(valid_utf8_length(c.text), c.valid) << testing::PrintToString(c.text);
  }
}

TEST(Utf8Test, ReplacesEachBadByte) {
  EXPECT_EQ(to_valid_utf8("a\xff"
                          "b\xC3\xA9\xC3"),
            "a\xEF\xBF\xBD"
            "b\xC3\xA9\xEF\xBF\xBD");
  EXPECT_EQ(to_valid_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(to_valid_utf8("fine"), "fine");
}

}  // namespace
}  // namespace siteward
