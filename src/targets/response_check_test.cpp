/*
 * Tests the parsers of the Status and Slow fields, the judgement of statuses and durations, and
 * the record keys. The parser tests go through small helpers that turn a result into one string,
 * either the value read back or "error: " and the reason, so one column of a table covers both
 * outcomes. Keys and messages are compared in full, which pins their exact wording.
 */
#include "targets/response_check.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace siteward {
namespace {

// The list as read back, or "error: ..." with the reason.
std::string read_back(std::string_view text) {
  auto statuses = parse_status_list(text);
  // Written out by status_list_text, so each accepted row tests the parser and the writer
  // together.
  return statuses ? status_list_text(*statuses) : "error: " + statuses.error().one_line();
}

TEST(StatusListTest, Cases) {
  struct Case {
    std::string_view text;
    std::string expected;
  };
  // Order and duplicates are kept as written, as "401, 200-204, 401" shows, while blanks are
  // evened out, the no-break space included. The errors quote just the bad part: "200-299-300"
  // complains about "299-300", but "200-" is quoted whole because nothing follows its hyphen.
  const std::vector<Case> cases = {
      {"200", "200"},
      {"200-299, 401", "200-299, 401"},
      {"200-299,401", "200-299, 401"},
      {" 200 - 299 ,\u00A0401 ", "200-299, 401"},
      {"500-500", "500"},
      {"100-599", "100-599"},
      {"401, 200-204, 401", "401, 200-204, 401"},
      {"", "error: an empty item: write statuses and ranges between commas, such as 200-299, 401"},
      {"200,,401",
       "error: an empty item: write statuses and ranges between commas, such as 200-299, 401"},
      {"200,",
       "error: an empty item: write statuses and ranges between commas, such as 200-299, 401"},
      {"2xx", "error: '2xx' is not a status from 100 to 599"},
      {"99", "error: '99' is not a status from 100 to 599"},
      {"600", "error: '600' is not a status from 100 to 599"},
      {"0200", "error: '0200' is not a status from 100 to 599"},
      {"+200", "error: '+200' is not a status from 100 to 599"},
      {"200 401", "error: '200 401' is not a status from 100 to 599"},
      {"200-", "error: '200-' is not a status from 100 to 599"},
      {"-299", "error: '-299' is not a status from 100 to 599"},
      {"200-299-300", "error: '299-300' is not a status from 100 to 599"},
      {"299-200", "error: '299-200' ends before it starts"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_back(c.text), c.expected) << c.text;
  }
}

TEST(ResponseCheckTest, AcceptsAndJudgesRedirects) {
  struct Case {
    std::vector<StatusRange> statuses;
    unsigned status;
    bool accepted;
    bool judged_redirect;
  };
  // With no list, 301 is accepted but not judged as a redirect; once listed, it is both. The last
  // row spells out 200 to 399, the same span as the default, and still differs from an empty list:
  // its 302 is the answer itself.
  const std::vector<Case> cases = {
      {{}, 200, true, false},
      {{}, 399, true, false},
      {{}, 301, true, false},
      {{}, 199, false, false},
      {{}, 400, false, false},
      {{{500, 500}}, 500, true, false},
      {{{500, 500}}, 200, false, false},
      {{{200, 299}, {401, 401}}, 401, true, false},
      {{{200, 299}, {401, 401}}, 302, false, false},
      {{{200, 299}, {301, 301}}, 301, true, true},
      {{{200, 399}}, 302, true, true},
  };
  for (const Case& c : cases) {
    // Leaves out `slow`, which falls back to its own default of unset.
    const ResponseCheck check{c.statuses, std::nullopt, std::nullopt};
    EXPECT_EQ(check.accepts(c.status), c.accepted)
        << status_list_text(c.statuses) << " " << c.status;
    EXPECT_EQ(check.judges_redirect(c.status), c.judged_redirect)
        << status_list_text(c.statuses) << " " << c.status;
  }
}

// The threshold as read, in milliseconds, or "error: ..." with the reason.
std::string slow_read_back(std::string_view text) {
  auto slow = parse_slow(text);
  return slow ? std::to_string(slow->count()) : "error: " + slow.error().one_line();
}

TEST(SlowThresholdTest, Cases) {
  struct Case {
    std::string_view text;
    std::string expected;
  };
  // The limit is written out here and not taken from kLongestSlow, so a change of that constant
  // makes these rows fail.
  const std::string range = " is not a number of milliseconds from 1 to 86400000";
  // Both ends of the range are tested from each side: 1 and 86400000 pass, 0 and 86400001 do not.
  // "0750" is read as decimal 750, and the row of 21 nines is too large for 64 bits and must give
  // the same error as other bad input.
  const std::vector<Case> cases = {
      {"1000", "1000"},
      {"1", "1"},
      {"86400000", "86400000"},
      {"0750", "750"},
      {"0", "error: '0'" + range},
      {"86400001", "error: '86400001'" + range},
      {"999999999999999999999", "error: '999999999999999999999'" + range},
      {"1.5", "error: '1.5'" + range},
      {"1000ms", "error: '1000ms'" + range},
      {"1 000", "error: '1 000'" + range},
      {"-5", "error: '-5'" + range},
      {"+5", "error: '+5'" + range},
      {"", "error: ''" + range},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(slow_read_back(c.text), c.expected) << c.text;
  }
}

TEST(SlowThresholdTest, SlowBy) {
  using std::chrono::milliseconds;
  using std::chrono::nanoseconds;
  struct Case {
    std::optional<milliseconds> threshold;
    nanoseconds took;
    std::optional<milliseconds> slow;
  };
  // A time equal to the threshold is not slow, so 1000 ms passes and 1001 ms does not. The value
  // returned is cut, not rounded: 1234.9 ms gives 1234. Without a threshold even an hour gives
  // nothing.
  const std::vector<Case> cases = {
      {std::nullopt, std::chrono::hours(1), std::nullopt},
      {milliseconds(1000), milliseconds(999), std::nullopt},
      {milliseconds(1000), milliseconds(1000), std::nullopt},
      // Judged in whole milliseconds, as the log line shows them.
      {milliseconds(1000), milliseconds(1000) + nanoseconds(999'999), std::nullopt},
      {milliseconds(1000), milliseconds(1001), milliseconds(1001)},
      {milliseconds(1000), milliseconds(1234) + nanoseconds(900'000), milliseconds(1234)},
      {milliseconds(1), nanoseconds(2'000'000), milliseconds(2)},
  };
  for (const Case& c : cases) {
    ResponseCheck check;
    // The rest of the check stays at its default, as slow_by looks at the threshold alone.
    check.slow = c.threshold;
    EXPECT_EQ(check.slow_by(c.took), c.slow) << c.took.count();
  }
}

TEST(ResponseCheckTest, RecordKeys) {
  struct Case {
    ResponseCheck check;
    std::string key;
  };
  // The inner braces fill ResponseCheck by position: statuses, expect, expect_not, then slow if
  // given. Reordering those fields would change what the rows mean. In the row with the raw
  // string, each quote and backslash of the text gains a backslash in the key, and the three parts
  // appear in the order status, expect, expect not.
  const std::vector<Case> cases = {
      {{}, "https://example.com/"},
      {{{{200, 299}, {401, 401}}, std::nullopt, std::nullopt},
       "https://example.com/ [Status 200-299, 401]"},
      {{{}, "Welcome", std::nullopt}, "https://example.com/ [Expect \"Welcome\"]"},
      {{{}, std::nullopt, "Down"}, "https://example.com/ [Expect not \"Down\"]"},
      {{{{500, 500}}, R"(say "hi" \o/)", "x"},
       R"(https://example.com/ [Status 500; Expect "say \"hi\" \\o/"; Expect not "x"])"},
      // Texts are quoted, so one check cannot pass for another.
      {{{}, R"(a"; Expect not "b)", std::nullopt},
       R"(https://example.com/ [Expect "a\"; Expect not \"b"])"},
      // A Slow threshold judges nothing, so it keeps the record where it was.
      {{{}, std::nullopt, std::nullopt, std::chrono::milliseconds(1000)}, "https://example.com/"},
      {{{{401, 401}}, std::nullopt, std::nullopt, std::chrono::milliseconds(1000)},
       "https://example.com/ [Status 401]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(record_key("https://example.com/", c.check), c.key);
  }
}

}  // namespace
}  // namespace siteward
