#include "common/text.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace siteward {
namespace {

// Every character with the White_Space property, as UTF-8.
const std::vector<std::string> kWhiteSpace = {
    "\t",     "\n",     "\v",     "\f",     "\r",     " ",      "\u0085", "\u00A0", "\u1680",
    "\u2000", "\u2001", "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
    "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

TEST(TrimTest, RemovesEveryWhiteSpaceCharacterAtBothEnds) {
  for (const std::string& space : kWhiteSpace) {
    const std::string text = fmt::format("{0}{0}a{0}b{0}", space);
    const std::string shown = ::testing::PrintToString(space);
    EXPECT_EQ(trim(text), fmt::format("a{0}b", space)) << shown;
    EXPECT_EQ(trim_start(text), fmt::format("a{0}b{0}", space)) << shown;
    EXPECT_EQ(trim_end(text), fmt::format("{0}{0}a{0}b", space)) << shown;
  }
}

TEST(TrimTest, KeepsCharactersWithoutTheProperty) {
  // Zero-width space, byte-order mark, next-line's neighbour U+0084, U+200B's
  // neighbour U+200C, and a bare continuation byte.
  for (const std::string text : {"\u200B", "\uFEFF", "\u0084", "\u200C", "\u180E", "x\x80"}) {
    EXPECT_EQ(trim(text), text);
  }
  EXPECT_EQ(trim(""), "");
  EXPECT_EQ(trim(" \u3000\t"), "");
}

TEST(SplitLinesTest, CutsAtLineFeedsAndDropsTheCarriageReturnBeforeThem) {
  struct Case {
    std::string text;
    std::vector<std::string_view> lines;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\rb\r", {"a\rb\r"}},
      {"a\r\r\n", {"a\r"}},
      {"\n", {""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_lines(c.text), c.lines) << c.text;
  }
}

TEST(EqualsAsciiNocaseTest, IgnoresOnlyAsciiLetterCase) {
  EXPECT_TRUE(equals_ascii_nocase("Online Subject", "online SUBJECT"));
  EXPECT_TRUE(equals_ascii_nocase("", ""));
  EXPECT_FALSE(equals_ascii_nocase("url", "url "));
  EXPECT_FALSE(equals_ascii_nocase("[", "{"));            // 0x5B and 0x7B differ by the case bit
  EXPECT_FALSE(equals_ascii_nocase("\u00C9", "\u00E9"));  // É and é are not ASCII
  EXPECT_TRUE(starts_with_ascii_nocase("Location: /next", "location:"));
  EXPECT_TRUE(starts_with_ascii_nocase("ipv6", ""));
  EXPECT_FALSE(starts_with_ascii_nocase("Loc", "location:"));
}

TEST(Utf8Test, FindsTheFirstIllFormedByte) {
  struct Case {
    std::string text;
    std::optional<std::size_t> invalid_at;
  };
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {"plain ASCII", std::nullopt},
      {"\u00E9\u20AC\U0001F600\U0010FFFF", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"ab\x80", 2},            // lone continuation byte
      {"\xC0\xAF", 0},          // overlong "/"
      {"\xC1\xBF", 0},          // overlong
      {"\xE0\x80\xAF", 0},      // overlong three-byte form
      {"\xED\xA0\x80", 0},      // surrogate U+D800
      {"\xF0\x8F\xBF\xBF", 0},  // overlong four-byte form
      {"\xF4\x90\x80\x80", 0},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 0},  // lead byte never used
      {"x\xE2\x82", 1},         // cut short at the end
      {"x\xE2\x82y", 1},        // cut short in the middle
      {"\xFF", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(find_invalid_utf8(c.text), c.invalid_at) << testing::PrintToString(c.text);
  }
}

TEST(Utf8Test, ErrorTextNamesTheOffset) {
  EXPECT_EQ(utf8_error("ok \u00E9"), std::nullopt);
  EXPECT_EQ(utf8_error("abc\xFF"), "invalid UTF-8 at byte offset 3");
}

TEST(Utf8Test, ValidatesAndRepairs) {
  struct Case {
    const char* text;
    bool valid;
    const char* repaired;
  };
  const std::vector<Case> cases = {
      {"plain", true, "plain"},
      {"\xC3\xBC \xE2\x82\xAC \xF0\x9F\x98\x80", true, "\xC3\xBC \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       false,
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong "/"
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE2\x82", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},  // cut short
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
    EXPECT_EQ(to_valid_utf8(c.text), c.repaired) << c.text;
  }
}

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
    EXPECT_EQ(find_invalid_utf8(c.text).value_or(std::string_view(c.text).size()), c.valid)
        << testing::PrintToString(c.text);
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

TEST(PrintableTest, ReplacesEachCharacterThatCouldForgeOrReorderALine) {
  struct Case {
    std::string text;
    std::string keep;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"plain \xC3\xA9 \u200F \u202F", "", "plain \xC3\xA9 \u200F \u202F"},
      {"a\r\nb\x1b[2J\x7f\tc", "", "a??b?[2J??c"},
      {"a\tb\nc", "\t", "a\tb?c"},
      // C1 controls as UTF-8, and as lone bytes that are not UTF-8.
      {"\u0080x\u0085\u009B31m\u009F\u00A0", "", "?x??31m?\u00A0"},
      {"\x9B"
       "31m \x80\xA0\xFF",
       "", "?31m ?\xA0\xFF"},
      {"host\u202Egnp.exe", "", "host?gnp.exe"},
      {"\u2029\u202A\u202B\u202C\u202D\u202E\u202F", "", "\u2029?????\u202F"},
      {"\u2065\u2066\u2067\u2068\u2069\u206A", "", "\u2065????\u206A"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(printable(c.text, c.keep), c.expected) << testing::PrintToString(c.text);
  }
}

TEST(PrintableTest, FindsControlCharacters) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://a/b?c=d#e", false},
      {"caf\xC3\xA9 \u00A0\u202E", false},
      {std::string("a\0b", 3), true},
      {"a\tb", true},
      {"a\x7f", true},
      {"a\u0085b", true},
      {"\u009F", true},
      {"\x9B", false},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(has_control_character(text), expected) << testing::PrintToString(text);
  }
}

TEST(HideUrlUserinfoTest, HidesTheUserinfoOfEveryUrl) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"no url here: alice@example.com", "no url here: alice@example.com"},
      {"http://example.com/a@b", "http://[redacted]@b"},
      {"http://alice:pass@example.com/", "http://[redacted]@example.com/"},
      {"Uses proxy env variable http_proxy == 'http://user:pass@127.0.0.1:3128'",
       "Uses proxy env variable http_proxy == 'http://[redacted]@127.0.0.1:3128'"},
      {"Issue another request to this URL: 'http://alice:pass@h/x' and https://bob@h2/ too",
       "Issue another request to this URL: 'http://[redacted]@h/x' and https://[redacted]@h2/ too"},
      {"> GET http://u:p/w@d@host/ HTTP/1.1", "> GET http://[redacted]@host/ HTTP/1.1"},
      {"<http://u:p@host>", "<http://[redacted]@host>"},
      {"ends in ://", "ends in ://"},
      {"http://u:p@", "http://[redacted]@"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(hide_url_userinfo(text), expected) << text;
  }
}

}  // namespace
}  // namespace siteward
