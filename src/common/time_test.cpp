/*
 * Checks the time functions through their public interface, mostly with tables of cases around one
 * fixed instant built by at(). Expected instants are built with chrono calendar arithmetic rather
 * than by the parser, so formatting and parsing are each tested on their own before a round trip
 * joins them. The last tests cover lengths of time, including pairs of instants too far apart for
 * a duration.
 */
#include "common/time.h"

#include <gtest/gtest.h>

#include <vector>

namespace siteward {
namespace {

using namespace std::chrono;  // NOLINT(google-build-using-namespace)

// 2024-03-05T07:08:09Z plus `extra`.
UtcTime at(nanoseconds extra = {}) {
  // The sum takes the nanosecond precision of `extra`, so it converts to UtcTime without loss.
  return sys_days{year{2024} / March / 5} + hours{7} + minutes{8} + seconds{9} + extra;
}

TEST(TimeTest, FormatsTheFewestFractionDigitsThatAreExact) {
  struct Case {
    nanoseconds extra;
    const char* zulu;
  };
  // Covers each width and its padding: 10 ms needs three digits with a leading zero, 1 µs needs
  // six and 1 ns needs nine, while a zero fraction leaves out the point as well.
  const std::vector<Case> cases = {
      {nanoseconds{0}, "2024-03-05T07:08:09Z"},
      {milliseconds{500}, "2024-03-05T07:08:09.500Z"},
      {microseconds{1}, "2024-03-05T07:08:09.000001Z"},
      {nanoseconds{1}, "2024-03-05T07:08:09.000000001Z"},
      {microseconds{123456}, "2024-03-05T07:08:09.123456Z"},
      {nanoseconds{999'999'999}, "2024-03-05T07:08:09.999999999Z"},
      {milliseconds{10}, "2024-03-05T07:08:09.010Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_rfc3339(at(c.extra), UtcOffset::zulu), c.zulu) << c.extra.count();
  }
}

TEST(TimeTest, PlusZeroFormWritesTheSameInstant) {
  EXPECT_EQ(format_rfc3339(at(milliseconds{500}), UtcOffset::plus_zero),
            "2024-03-05T07:08:09.500+00:00");
  EXPECT_EQ(format_rfc3339(at(), UtcOffset::plus_zero), "2024-03-05T07:08:09+00:00");
}

// This instant is 750 ms before the epoch, a negative count. Rounding toward zero would land on 1
// January 1970, so the test holds the formatter to rounding down to the day.
TEST(TimeTest, FormatsInstantsBeforeTheEpoch) {
  const UtcTime t = sys_days{year{1969} / December / 31} + hours{23} + minutes{59} + seconds{59} +
                    milliseconds{250};
  EXPECT_EQ(format_rfc3339(t, UtcOffset::zulu), "1969-12-31T23:59:59.250Z");
}

TEST(TimeTest, ParsesAnyOffsetToUtc) {
  struct Case {
    const char* text;
    UtcTime expected;
  };
  // Two offsets cross midnight. 21:38:09 on 4 March at -09:30 is 9 h 30 min later in UTC, 07:08:09
  // on 5 March; 23:30 at -23:59 is 23:29 the next day. The ten-digit fraction ends in 19, and the
  // tenth digit is dropped rather than rounded, which leaves 1 ns.
  const std::vector<Case> cases = {
      {"2024-03-05T07:08:09Z", at()},
      {"2024-03-05T08:08:09+01:00", at()},
      {"2024-03-05T07:08:09+00:00", at()},
      {"2024-03-05T07:08:09-00:00", at()},
      {"2024-03-04T21:38:09-09:30", at()},
      {"2024-03-05T07:08:09.5Z", at(milliseconds{500})},
      {"2024-03-05T07:08:09.000000001Z", at(nanoseconds{1})},
      {"2024-03-05T07:08:09.0000000019Z", at(nanoseconds{1})},
      {"2024-03-05t07:08:09z", at()},
      {"2024-03-05T23:30:00-23:59", sys_days{year{2024} / March / 6} + hours{23} + minutes{29}},
      {"2024-02-29T00:00:00Z", sys_days{year{2024} / February / 29}},
      {"2000-02-29T00:00:00Z", sys_days{year{2000} / February / 29}},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_rfc3339(c.text);
    // Ends the test on a refused text, because the next line dereferences the result.
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

TEST(TimeTest, RoundTripsThroughTheZuluForm) {
  // utc_now() adds an instant with whatever fraction the clock gives, beside the fixed ones.
  for (const UtcTime t : {at(), at(nanoseconds{1}), at(microseconds{7}), utc_now()}) {
    // Comparing the optional with the instant also fails when nothing was parsed, so no separate
    // check is needed.
    EXPECT_EQ(parse_rfc3339(format_rfc3339(t, UtcOffset::zulu)), t);
    EXPECT_EQ(parse_rfc3339(format_rfc3339(t, UtcOffset::plus_zero)), t);
  }
}

TEST(TimeTest, RejectsWhatIsNotAnRfc3339DateAndTime) {
  // The years 1000 and 9999 are valid calendar dates: they pass every reader and fields_valid, and
  // are refused only by the range check in to_utc. The entries with a bad month, day or time have
  // the right shape and get as far as fields_valid.
  const std::vector<const char*> cases = {
      "",
      "2024-03-05",
      "2024-03-05T07:08:09",        // no offset
      "2024-03-05 07:08:09Z",       // blank for T
      "2024-03-05T07:08Z",          // no seconds
      "2024-3-05T07:08:09Z",        // one-digit month
      "2024-03-05T07:08:09.Z",      // empty fraction
      "2024-03-05T07:08:09+0100",   // offset without colon
      "2024-03-05T07:08:09+01",     // offset without minutes
      "2024-03-05T07:08:09+24:00",  // offset hour
      "2024-03-05T07:08:09+01:60",  // offset minute
      "2024-13-05T07:08:09Z",       // month
      "2024-00-05T07:08:09Z",       // month zero
      "2024-03-00T07:08:09Z",       // day zero
      "2023-02-29T07:08:09Z",       // not a leap year
      "1900-02-29T07:08:09Z",       // not a leap year either
      "2024-04-31T07:08:09Z",       // April has 30 days
      "2024-03-05T24:00:00Z",       // hour
      "2024-03-05T07:60:09Z",       // minute
      "2024-03-05T07:08:60Z",       // leap second
      "2024-03-05T07:08:09Z ",      // trailing text
      " 2024-03-05T07:08:09Z",      // leading text
      "2024-03-05T07:08:09ZZ",      // trailing text
      "+2024-03-05T07:08:09Z",      // sign
      "2024-03-05T07:08:-9Z",       // sign inside
      "1000-01-01T00:00:00Z",       // beyond the nanosecond clock
      "9999-12-31T23:59:59Z",       // beyond the nanosecond clock
      "yesterday",
  };
  for (const char* text : cases) {
    EXPECT_FALSE(parse_rfc3339(text).has_value()) << text;
  }
}

TEST(TimeTest, DurationsShowTheirTwoLargestUnits) {
  // "2 h" with 59 s left over shows that a zero second unit is not replaced by a smaller one. 400
  // days stay in days, as there is no larger unit.
  const std::vector<std::pair<seconds, std::string>> cases = {
      {seconds{0}, "0 s"},
      {seconds{45}, "45 s"},
      {seconds{60}, "1 min"},
      {seconds{5 * 60 + 30}, "5 min 30 s"},
      {hours{2} + minutes{5} + seconds{59}, "2 h 5 min"},
      {hours{2} + seconds{59}, "2 h"},
      {days{3} + hours{4} + minutes{5}, "3 d 4 h"},
      {days{3} + minutes{5}, "3 d"},
      {days{400}, "400 d"},
      {seconds{-5}, "0 s"},
  };
  for (const auto& [length, expected] : cases) {
    EXPECT_EQ(format_duration(length), expected) << length.count();
  }
}

TEST(TimeTest, DurationsBetweenInstantsCountWholeSecondsAndNeverGoBack) {
  // Starting a quarter of a second past the full second shows that the length itself is rounded
  // down, not the two ends: 59.999 s later is still "59 s", although the clock's seconds have
  // moved on by 60.
  const UtcTime start = *parse_rfc3339("2024-03-05T07:08:09.250Z");
  const std::vector<std::pair<UtcTime, std::string>> cases = {
      {start, "0 s"},
      {start + milliseconds{59'999}, "59 s"},
      {start + hours{26} + milliseconds{500}, "1 d 2 h"},
      {start - seconds{30}, "0 s"},
  };
  for (const auto& [end, expected] : cases) {
    EXPECT_EQ(format_duration(start, end), expected) << format_rfc3339(end, UtcOffset::zulu);
  }
}

// Instants at the ends of the range (a damaged file's 1677 or 2262) lie
// further apart than a duration holds: the length saturates, never wraps.
TEST(TimeTest, ElapsedTimeSaturatesInsteadOfWrapping) {
  // Both ends lie just inside what the parser accepts, about 292 years either side of 1970.
  // Together they are some 584 years apart, twice what a duration can hold.
  const UtcTime early = *parse_rfc3339("1677-09-22T00:00:00Z");
  const UtcTime late = *parse_rfc3339("2262-04-01T00:00:00Z");
  const UtcTime now = *parse_rfc3339("2026-12-17T00:00:00Z");
  EXPECT_EQ(elapsed(early, late), UtcTime::duration::max());
  EXPECT_EQ(elapsed(late, early), UtcTime::duration::min());
  EXPECT_EQ(elapsed(early, now), UtcTime::duration::max()) << "349 years hold no nanoseconds";
  EXPECT_EQ(elapsed(now, now + seconds{5}), seconds{5});
  // The largest duration is 9'223'372'036 whole seconds: 106'751 days leave 85'636 s, which is 23
  // h, and the rest is not shown.
  EXPECT_EQ(format_duration(early, late), "106751 d 23 h");
  // The smallest duration is negative, so it is clamped like any other length that runs backwards.
  EXPECT_EQ(format_duration(late, early), "0 s");
}

}  // namespace
}  // namespace siteward
