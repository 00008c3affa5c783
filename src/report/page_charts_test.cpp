/*
 * Pins down the text that the status page's charts are made of, from the uptime label and the
 * grouping of days into bars to the HTML of the day bars and the SVG of the response graph. The
 * tests on days build them with day() relative to kToday and pass that date in, so the results do
 * not depend on the clock. Expected values are literal, so a changed class, title or coordinate
 * shows up here.
 */
#include "report/page_charts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace siteward {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;

constexpr sys_days kToday{2026y / 12 / 31};

// A day whose time is all known: what is not down is up, so the uptime is 1 - down / 86400. 864 s
// down gives 99 % and 4320 s gives 95 %. Keep `down` at 86400 s or less, or the up time turns
// negative.
DaySplit day(sys_days when, std::chrono::seconds down, std::uint32_t incidents = 0) {
  return {.day = when,
          .time = {.up = 86400s - down, .degraded = 0s, .down = down, .unknown = 0s},
          .incidents = incidents};
}

TEST(UptimeLabel, FloorsToHundredthsOfAPercent) {
  struct Case {
    std::optional<double> ratio;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "–"}, {1.0, "100%"},       {0.99999, "99.99%"},
      {0.5, "50%"},        {0.12345, "12.34%"}, {0.0, "0%"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(uptime_label(c.ratio), c.expected) << c.ratio.value_or(-1);
  }
}

TEST(BarRuns, AlikeDaysJoinAndDaysWithoutFiguresAreUnknown) {
  // Added yesterday: 88 days without data, then a full day, then today with
  // an outage. A day outside the window is left out.
  const std::vector<DaySplit> days = {day(kToday - std::chrono::days{200}, 0s),
                                      day(kToday - std::chrono::days{1}, 0s), day(kToday, 432s, 1)};
  // The window of 90 days begins at kToday - 89, so the days without an entry run from there to
  // kToday - 2, which makes 88, and 88 + 1 + 1 fills it. The third field counts hundredths of a
  // percent: 432 s down leaves 0.995 of the day, or 9950.
  const std::vector<BarRun> expected = {
      {.first = kToday - std::chrono::days{89},
       .days = 88,
       .hundredths = std::nullopt,
       .incidents = 0},
      {.first = kToday - std::chrono::days{1}, .days = 1, .hundredths = 10000, .incidents = 0},
      {.first = kToday, .days = 1, .hundredths = 9950, .incidents = 1},
  };
  EXPECT_EQ(bar_runs(days, kToday, 90), expected);
}

// Alike days join, unless either has an incident.
TEST(BarRuns, DaysWithAnIncidentStandAlone) {
  struct Case {
    std::uint32_t incidents_before;
    std::uint32_t incidents_last;
    std::vector<std::pair<int, std::uint32_t>> expected;  // days and incidents of each run
  };
  const std::vector<Case> cases = {
      {0, 0, {{2, 0}}},
      {1, 0, {{1, 1}, {1, 0}}},
      {0, 1, {{1, 0}, {1, 1}}},
      {1, 1, {{1, 1}, {1, 1}}},
  };
  // Both days are down for 864 s and so have the same 9900 hundredths; whether they join depends
  // on the incidents alone.
  for (const Case& c : cases) {
    const std::vector<DaySplit> days = {
        day(kToday - std::chrono::days{1}, 864s, c.incidents_before),
        day(kToday, 864s, c.incidents_last)};
    std::vector<std::pair<int, std::uint32_t>> runs;
    for (const BarRun& run : bar_runs(days, kToday, 2)) {
      EXPECT_EQ(run.hundredths, 9900);
      runs.emplace_back(run.days, run.incidents);
    }
    EXPECT_EQ(runs, c.expected) << c.incidents_before << " then " << c.incidents_last;
  }
}

// Green is a full day, amber from 99.00 % (or slow), red below.
TEST(DayBars, EachDayIsColouredByItsUptime) {
  struct Case {
    std::chrono::seconds down;
    std::string bar;
  };
  // One second down leaves 99.9988 %, which floors to 99.99% and already costs the green. 864 s is
  // exactly 1 % of a day and still amber; 865 s leaves 98.9988 % and turns red.
  const std::vector<Case> cases = {
      {0s, "<i title=\"Dec 31: 100%\"></i>"},
      {1s, "<i class=y title=\"Dec 31: 99.99%\"></i>"},
      {864s, "<i class=y title=\"Dec 31: 99%\"></i>"},
      {865s, "<i class=r title=\"Dec 31: 98.99%\"></i>"},
      {86400s, "<i class=r title=\"Dec 31: 0%\"></i>"},
  };
  for (const Case& c : cases) {
    TargetSnapshot target;
    target.days = {day(kToday, c.down)};
    const std::string bars = render_day_bars(target, kToday);
    EXPECT_NE(bars.find(c.bar + "</div>"), std::string::npos) << c.down.count() << "\n" << bars;
  }
}

TEST(DayBars, TitlesAndCaptionSayWhatTheColoursShow) {
  TargetSnapshot target;
  target.days = {day(kToday - std::chrono::days{1}, 0s), day(kToday, 4320s, 2)};
  const std::string bars = render_day_bars(target, kToday);
  EXPECT_NE(bars.find("<i class=n style=--d:88 title=\"Oct 3 – Dec 29: no data\"></i>"),
            std::string::npos)
      << bars;
  EXPECT_NE(bars.find("<i title=\"Dec 30: 100%\"></i>"), std::string::npos) << bars;
  EXPECT_NE(bars.find("<i class=r title=\"Dec 31: 95%, 2 incidents\"></i>"), std::string::npos)
      << bars;
  EXPECT_NE(bars.find("Days with downtime: 1 of 2 with data"), std::string::npos) << bars;

  EXPECT_NE(render_day_bars(TargetSnapshot{}, kToday).find("No data yet"), std::string::npos);
}

TEST(DayBars, ASlowDayWithoutDowntimeHasAMarkOfItsOwnAndSaysSo) {
  TargetSnapshot target;
  DaySplit slow = day(kToday - std::chrono::days{1}, 0s);
  // Degraded time is part of the up time, so the uptime stays at 100 %, and just the class and the
  // word "slow" tell this day from a full one.
  slow.time.degraded = 600s;
  DaySplit slow_and_down = day(kToday, 4320s, 1);
  slow_and_down.time.degraded = 600s;
  target.days = {day(kToday - std::chrono::days{2}, 0s), slow, slow_and_down};
  EXPECT_TRUE(has_slow_day(target));
  const std::string bars = render_day_bars(target, kToday);
  EXPECT_NE(bars.find("<i title=\"Dec 29: 100%\"></i><i class=v title=\"Dec 30: 100%, slow\"></i>"
                      "<i class=r title=\"Dec 31: 95%, 1 incident\"></i>"),
            std::string::npos)
      << bars;
  EXPECT_NE(bars.find("Days with downtime: 1 of 3 with data; slow days: 1"), std::string::npos)
      << bars;
  // A day with downtime does not count as slow, whatever its degraded time: red wins over the slow
  // mark.
  target.days = {slow_and_down};
  EXPECT_FALSE(has_slow_day(target));
}

TEST(ResponseGraph, DrawsTheLastDayAndMarksHoursWithFailures) {
  const UtcTime made{kToday + 12h};
  TargetSnapshot target;
  target.median_24h = 150ms;
  target.p95_24h = 300ms;
  target.responses_24h = {
      {.at = made - 30h, .response_time = 9000ms, .online = true},  // too old
      {.at = made - 23h - 30min, .response_time = 100ms, .online = true},
      {.at = made - 23h - 20min, .response_time = 300ms, .online = true},
      {.at = made - 90min, .response_time = 0ms, .online = false},
      {.at = made - 10min, .response_time = 200ms, .online = true},
  };
  // Two hours in a row make a line.
  target.responses_24h.push_back({.at = made - 70min, .response_time = 100ms, .online = true});
  const std::string graph = render_response_graph(target, made);
  // 24 hours over a width of 96 give 4 units an hour, with each point in the middle: the first
  // hour is at x 2, the last two at 90 and 94. The first hour holds 100 and 300 ms and sits at 6,
  // level with the 200 ms of the last one. It has no neighbour to join, hence the zero-length h0.
  // The failed check marks its hour from 88 to 92.
  EXPECT_EQ(graph,
            "<svg class=rt viewBox=\"0 0 96 24\" preserveAspectRatio=none role=img>"
            "<title>Response time, 24 h: median 150 ms, p95 300 ms, max 300 ms; failed checks in "
            "1 hour</title><path d=\"M2 6h0M90 14 94 6\"/><path class=x d=\"M88 23h4\"/></svg>");

  EXPECT_EQ(render_response_graph(TargetSnapshot{}, made),
            "<p class=\"rt none\">No checks in the last 24 h</p>");
}

}  // namespace
}  // namespace siteward
