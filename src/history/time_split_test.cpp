/*
 * Checks the span arithmetic mostly through tables of cases, looping over the rows with EXPECT_EQ
 * so that one wrong row does not hide the next. A failing row prints its inputs or its
 * description. Instants are fixed numbers, so no result depends on the machine's clock.
 */
#include "history/time_split.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace siteward {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;

TEST(SpanKindTest, TheEarlierOutcomeOwnsTheSpanUnlessTheGapIsTooLong) {
  struct Case {
    bool online;
    bool slow;
    milliseconds length;
    SpanKind expected;
  };
  // Ten minutes is what longest_span_for() gives for an interval of five minutes (2 * 300 s). The
  // rows step around it: exactly 10 minutes is still `up`, 1 ms more is unknown.
  const milliseconds longest = minutes(10);
  const std::vector<Case> cases = {
      {true, false, minutes(5), SpanKind::up},
      {true, true, minutes(5), SpanKind::degraded},
      {false, false, minutes(5), SpanKind::down},
      {false, true, minutes(5), SpanKind::down},  // a failed check is no slower than down
      {true, false, minutes(10), SpanKind::up},   // exactly twice the interval still counts
      {true, false, minutes(10) + milliseconds(1), SpanKind::unknown},
      {false, false, minutes(60), SpanKind::unknown},
  };
  for (const Case& c : cases) {
    // The flags print as digits: "10 300000" is an online check that was not slow, with five
    // minutes after it.
    EXPECT_EQ(span_kind(c.online, c.slow, c.length, longest), c.expected)
        << c.online << c.slow << " " << c.length.count();
  }
}

TEST(SpanKindBetweenTest, TheCycleSaysWhetherSiteWardRanWithoutAGap) {
  struct Case {
    const char* what;
    bool online;
    std::int64_t to;  // the span runs from 1'000'000
    std::optional<std::int64_t> follows;
    SpanKind expected;
  };
  const milliseconds longest = minutes(10);
  const std::int64_t from = 1'000'000;
  // 62 minutes is far past `longest`, so a row that ends here can be other than unknown only when
  // its `follows` equals `from`.
  const std::int64_t long_after = from + minutes(62).count() * 60'000;
  const std::vector<Case> cases = {
      {"follows the latest check", false, long_after, from, SpanKind::down},
      {"follows it, up", true, long_after, from, SpanKind::up},
      {"follows none: siteward did not run", true, from + 1'000, std::nullopt, SpanKind::unknown},
      {"follows a check the history missed, soon after", true, from + 60'000, from + 30'000,
       SpanKind::up},
      {"follows a check the history missed, long after", true, long_after, long_after - 60'000,
       SpanKind::unknown},
      {"follows a check the history missed, before its latest", false, from + 60'000, from - 60'000,
       SpanKind::down},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(span_kind_between(c.online, false, from, c.to, c.follows, longest), c.expected)
        << c.what;
  }
  // The rows above pass false for `slow`, so the degraded outcome across a long gap is checked
  // here.
  EXPECT_EQ(span_kind_between(true, true, from, long_after, from, longest), SpanKind::degraded);
}

TEST(AtMostTest, TimeBeyondTheSpanIsCutInProportion) {
  using std::chrono::seconds;
  struct Case {
    TimeSplit split;  // up (degraded included), degraded, down, unknown
    seconds span;
    TimeSplit expected;
  };
  // In the third row the total is 3600 + 1200 + 0 = 4800 s, so a span of 2400 s halves each part.
  // Counting the degraded 1800 s as well would make the total 6600 s and `up` only 1309 s.
  const std::vector<Case> cases = {
      {{seconds(60), seconds(0), seconds(30), seconds(10)},
       seconds(100),
       {seconds(60), seconds(0), seconds(30), seconds(10)}},  // exactly full
      {{seconds(60), seconds(0), seconds(30), seconds(10)},
       seconds(3600),
       {seconds(60), seconds(0), seconds(30), seconds(10)}},
      {{seconds(3600), seconds(1800), seconds(1200), seconds(0)},
       seconds(2400),
       {seconds(1800), seconds(900), seconds(600), seconds(0)}},
      {{seconds(7), seconds(0), seconds(0), seconds(7)},
       seconds(3),
       {seconds(1), seconds(0), seconds(0), seconds(1)}},  // whole seconds, never more
      {{seconds(60), seconds(0), seconds(0), seconds(0)}, seconds(-5), {}},  // an hour to come
      {{}, seconds(-5), {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(at_most(c.split, c.span), c.expected)
        << c.split.up.count() << "/" << c.split.down.count() << " in " << c.span.count();
  }
}

TEST(SplitByHourTest, CutsAtUtcHoursAndNeverGoesBackwards) {
  constexpr std::int64_t kHour = 3'600'000;
  struct Case {
    std::int64_t from;
    std::int64_t to;
    std::vector<HourShare> expected;
  };
  // In the last row, truncating division would put -30'000 in hour 0 and return one share of
  // 60'000 instead of two.
  const std::vector<Case> cases = {
      {10 * kHour + 1000, 10 * kHour + 61'000, {{10, 60'000}}},
      {10 * kHour - 30'000, 10 * kHour + 30'000, {{9, 30'000}, {10, 30'000}}},
      {5 * kHour, 8 * kHour, {{5, kHour}, {6, kHour}, {7, kHour}}},
      {10 * kHour, 10 * kHour, {}},          // no time passed
      {10 * kHour, 10 * kHour - 5'000, {}},  // the clock went backwards
      {-30'000, 30'000, {{-1, 30'000}, {0, 30'000}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(split_by_hour(c.from, c.to), c.expected) << c.from << " to " << c.to;
  }
}

TEST(MillisTest, RoundTripsAndFloorsHours) {
  // The trailing 123 ms would expose a conversion that drops fractions of a second.
  const UtcTime t = from_millis(1'767'225'600'123);
  EXPECT_EQ(to_millis(t), 1'767'225'600'123);
  // The last millisecond of hour 0, the first of hour 1, and the one just before the epoch, which
  // belongs to hour -1.
  EXPECT_EQ(hour_of(3'599'999), 0);
  EXPECT_EQ(hour_of(3'600'000), 1);
  EXPECT_EQ(hour_of(-1), -1);
}

}  // namespace
}  // namespace siteward
