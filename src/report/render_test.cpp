/*
 * Checks the table, the JSON and the exit status against literal text, with one fixed snapshot
 * made at kNow as the common input. Tests change single fields of a fresh copy from two_targets(),
 * so a difference in the output can be traced to that field. A change of a column, its padding or
 * a JSON member has to be repeated in the strings here.
 */
#include "report/render.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

namespace siteward {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;

const UtcTime kNow = UtcTime(seconds(1'780'315'200));  // 2026-06-01T12:00:00Z

// The up target comes first, so the table has to move the down one above it. The name holds a
// quote and an escape character, which the two outputs treat differently. last_7d and last_90d
// stay empty and must show as dashes.
Snapshot two_targets() {
  TargetSnapshot shop;
  shop.name = "Shop \"main\"\x1b";
  shop.url = "http://127.0.0.1:8080/";
  shop.state = TargetState::up;
  shop.last_checked = kNow - seconds(30);
  shop.detail = "HEAD returned HTTP 200 OK";
  // In the order up, degraded, down, unknown: 86000 / 86400 is 0.99537, shown as 99.53%. The
  // unknown hour in last_30d does not change that ratio.
  shop.last_24h = {seconds(86'000), seconds(0), seconds(400), seconds(0)};
  shop.last_30d = {seconds(86'000), seconds(0), seconds(400), seconds(3600)};
  shop.median_24h = milliseconds(12);
  shop.p95_24h = milliseconds(40);
  shop.incidents_30d = 1;
  shop.last_incident = Incident{.url = shop.url,
                                .name = shop.name,
                                .start = kNow - hours(5),
                                .end = kNow - hours(5) + seconds(400),
                                .cause = "HEAD returned HTTP 503 Service Unavailable",
                                .alerted = true};
  TargetSnapshot docs;
  docs.name = "Docs";
  docs.url = "http://127.0.0.1:8081/";
  docs.state = TargetState::down;
  docs.since = kNow - hours(1);
  // Known but all down, so 0.00% and not a dash.
  docs.last_24h = {seconds(0), seconds(0), seconds(3600), seconds(0)};
  return Snapshot{.made = kNow,
                  .with_history = true,
                  .targets = {shop, docs},
                  .incidents = {*shop.last_incident}};
}

TEST(FormatUptimeTest, RoundsDownSoThatOnlyASpotlessWindowReadsAHundred) {
  // If rounded, 0.99999 and 0.123456 would read 100.00% and 12.35%.
  const std::vector<std::pair<std::optional<double>, std::string>> cases = {
      {std::nullopt, "\u2013"}, {1.0, "100%"},  {0.99999, "99.99%"},
      {0.5, "50.00%"},          {0.0, "0.00%"}, {0.123456, "12.34%"},
  };
  for (const auto& [ratio, expected] : cases) {
    EXPECT_EQ(format_uptime(ratio), expected) << ratio.value_or(-1);
  }
}

TEST(RenderReportTest, DownFirstWithDashesWhereNothingIsKnown) {
  // The escape character becomes one "?". Widths count characters, so the three-byte dashes take
  // one column each.
  EXPECT_EQ(
      render_report(two_targets()),
      "STATUS  NAME          URL                     24H     7D  30D     90D  UNKNOWN 30D  "
      "MEDIAN 24H  P95 24H  INCIDENTS 30D  LAST INCIDENT\n"
      "DOWN    Docs          http://127.0.0.1:8081/  0.00%   \u2013   \u2013       \u2013    "
      "\u2013            \u2013           \u2013        0              \u2013\n"
      "UP      Shop \"main\"?  http://127.0.0.1:8080/  99.53%  \u2013   99.53%  \u2013    1 h  "
      "        12 ms       40 ms    1              2026-06-01T07:00:00Z (6 min 40 s) HEAD "
      "returned HTTP 503 Service Unavailable\n");
}

TEST(RenderReportTest, ASlowColumnOnlyWhenATargetWasSlowInTheLastDay) {
  Snapshot snapshot = two_targets();
  // Slow time lies within the up time, so 99.53% stays as it is and 5400 s shows as 1 h 30 min.
  snapshot.targets[0].last_24h.degraded = seconds(5400);
  EXPECT_EQ(render_report(snapshot),
            "STATUS  NAME          URL                     24H     SLOW 24H    7D  30D     90D  "
            "UNKNOWN 30D  "
            "MEDIAN 24H  P95 24H  INCIDENTS 30D  LAST INCIDENT\n"
            "DOWN    Docs          http://127.0.0.1:8081/  0.00%   \u2013           \u2013   "
            "\u2013       \u2013    "
            "\u2013            \u2013           \u2013        0              \u2013\n"
            "UP      Shop \"main\"?  http://127.0.0.1:8080/  99.53%  1 h 30 min  \u2013   99.53%  "
            "\u2013    1 h  "
            "        12 ms       40 ms    1              2026-06-01T07:00:00Z (6 min 40 s) HEAD "
            "returned HTTP 503 Service Unavailable\n");
}

// The history lists the most recent incidents and counts the others: the
// table's counts are whole, and both say how many the list leaves out.
TEST(RenderReportTest, SaysHowManyIncidentsTheListLeavesOut) {
  struct Case {
    std::uint64_t omitted;
    const char* line;  // after the table
  };
  const std::vector<Case> cases = {
      {0, ""},
      {500,
       "Of the 501 incidents of the last 30 days, --json lists the 1 most recent; 500 are only "
       "counted.\n"},
  };
  for (const Case& c : cases) {
    Snapshot snapshot = two_targets();
    snapshot.incidents_omitted = c.omitted;
    // The same snapshot with nothing omitted, so the line after the table is the one thing that
    // may differ.
    const std::string table = render_report(two_targets());
    EXPECT_EQ(render_report(snapshot), table + c.line) << c.omitted;
    const auto document = nlohmann::json::parse(render_json(snapshot));
    EXPECT_EQ(document["incidents"].size(), 1U) << c.omitted;
    EXPECT_EQ(document["incidents_omitted"], c.omitted);
  }
}

TEST(RenderJsonTest, TheHistoryMembersOnlyWithAHistory) {
  Snapshot snapshot = two_targets();
  snapshot.targets.resize(1);
  const std::string with = render_json(snapshot);
  // JSON keeps the escape character in its escaped form, where the table shows a "?".
  EXPECT_NE(with.find(R"("name": "Shop \"main\"\u001b")"), std::string::npos) << with;
  EXPECT_NE(with.find(R"("24h": {
          "ratio": 0.9953703703703703,
          "up_seconds": 86000,
          "degraded_seconds": 0,
          "down_seconds": 400,
          "unknown_seconds": 0
        })"),
            std::string::npos)
      << with;
  EXPECT_NE(with.find(R"("end": "2026-06-01T07:06:40Z")"), std::string::npos) << with;
  // The history figures are still filled in; the flag alone must keep them out. With one target
  // left, the whole document is short enough to compare.
  snapshot.with_history = false;
  EXPECT_EQ(render_json(snapshot), R"({
  "made": "2026-06-01T12:00:00Z",
  "with_history": false,
  "network_up": true,
  "targets": [
    {
      "name": "Shop \"main\"\u001b",
      "url": "http://127.0.0.1:8080/",
      "state": "up",
      "since": null,
      "last_checked": "2026-06-01T11:59:30Z",
      "detail": "HEAD returned HTTP 200 OK",
      "failures": 0
    }
  ]
}
)");
}

TEST(ExitStatusTest, OneWhenATargetIsDownNow) {
  Snapshot snapshot = two_targets();
  EXPECT_EQ(exit_status_of(snapshot), 1);
  // Takes away the docs target, the one that is down.
  snapshot.targets.pop_back();
  EXPECT_EQ(exit_status_of(snapshot), 0);
}

}  // namespace
}  // namespace siteward
