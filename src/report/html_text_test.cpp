/*
 * Checks the page's text helpers against tables of inputs and exact outputs, mostly at the edges:
 * characters HTML gives a meaning to, link schemes, and lengths on either side of a rounding step.
 */
#include "report/html_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace siteward {
namespace {

using namespace std::chrono_literals;

TEST(EscapeHtml, MakesOutsideTextInertInTextAndAttributes) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // An already escaped "&amp;" is escaped again, since input is taken as plain text. The escape
  // byte and the newline each become one '?', and the last case shows that valid non-ASCII text
  // passes unchanged.
  const std::vector<Case> cases = {
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {R"(a&b"c'd)", "a&amp;b&quot;c&#39;d"},
      {"&amp;", "&amp;amp;"},
      {"\" onmouseover=\"x", "&quot; onmouseover=&quot;x"},
      {"red\x1b[31m\n", "red?[31m?"},
      {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
      {"abc\u202Eevil", "abc?evil"},
      {"Café ✓", "Café ✓"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(escape_html(c.text), c.expected) << c.text;
  }
}

TEST(IsWebUrl, OnlyHttpAndHttpsAreLinks) {
  struct Case {
    std::string url;
    bool link;
  };
  // The scheme must be the very start of the text in either case, so a leading space is enough to
  // refuse a link.
  const std::vector<Case> cases = {
      {"http://127.0.0.1/", true},       {"HTTPS://example.test/x", true},
      {"javascript:alert(1)", false},    {"JavaScript:alert(1)", false},
      {" https://example.test/", false}, {"data:text/html,<b>x</b>", false},
      {"ftp://example.test/", false},    {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_web_url(c.url), c.link) << c.url;
  }
}

TEST(PageTime, IsUtcToTheMinute) {
  // The 59.999 seconds are cut off, not rounded up to 08:06.
  const UtcTime t{std::chrono::sys_days{2025y / 3 / 1} + 8h + 5min + 59s + 999ms};
  EXPECT_EQ(page_time(t), "2025-03-01 08:05 UTC");
  EXPECT_EQ(iso_day(std::chrono::sys_days{1969y / 12 / 31}), "1969-12-31");
}

TEST(PageDuration, RoundsToWhatPeopleSay) {
  struct Case {
    std::chrono::seconds length;
    std::string expected;
  };
  // Pairs one second apart pin each step: 89 s and 90 s, 59 min 29 s and 59 min 30 s. In the last
  // one, 1103 h 59 min rounds to 1104 hours, an even 46 days, so no hours are shown.
  const std::vector<Case> cases = {
      {-5s, "0 s"},
      {0s, "0 s"},
      {59s, "59 s"},
      {60s, "1 min"},
      {89s, "1 min"},
      {90s, "2 min"},
      {15min + 59s, "16 min"},
      {59min + 29s, "59 min"},
      {59min + 30s, "1 h"},
      {2h + 5min + 10s, "2 h 5 min"},
      {3h + 29s, "3 h"},
      {23h + 59min + 29s, "23 h 59 min"},
      {23h + 59min + 30s, "1 d"},
      {24h + 29min, "1 d"},
      {3 * 24h + 3h + 30min, "3 d 4 h"},
      {45 * 24h + 23h + 59min, "46 d"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(page_duration(c.length), c.expected) << c.length.count();
  }
  const UtcTime t{std::chrono::sys_days{2025y / 3 / 1}};
  EXPECT_EQ(page_duration(t, t + 15min + 59s + 999ms), "16 min");
  // An end before the start is clamped to zero.
  EXPECT_EQ(page_duration(t + 1s, t), "0 s");
}

}  // namespace
}  // namespace siteward
