/*
 * Writes two minutes of checks to a real history file through HistoryRecorder and reads them back
 * with history_metrics. Two records share one URL but have opposite outcomes, so a mix-up between
 * them would show in the ratios.
 */
#include "cli/history_recorder.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "support/temp_dir.h"

namespace siteward {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

// 2026-06-01T12:00:00Z.
const UtcTime kStart = UtcTime(seconds(1'780'315'200));

// The record's key goes into the url field. The follows value is the time of the record's previous
// check, empty for its first.
CheckRecord check(std::string key, UtcTime at, bool online, std::optional<UtcTime> follows) {
  return CheckRecord{.url = std::move(key),
                     .at = at,
                     .online = online,
                     .slow = false,
                     .response_time = std::chrono::milliseconds(5),
                     .cause = online ? "" : "GET returned HTTP 200 OK; expected text not found",
                     .down_alert = false,
                     .follows = follows};
}

TargetMetrics target(std::string name, std::string url, std::string check) {
  TargetMetrics t;
  t.name = std::move(name);
  t.url = std::move(url);
  // Must match the key the checks are written under: the URL alone, or the URL, a space and the
  // check in brackets.
  t.key = check.empty() ? t.url : t.url + " [" + check + "]";
  t.check = std::move(check);
  return t;
}

// Each entry's uptime is its record's; a plain entry's series stays as it
// was, and an entry sharing its URL and name with one that judges the URL
// otherwise says by which check.
TEST(HistoryMetricsTest, EachEntryHasItsRecordsUptime) {
  const siteward::testing::TempDir dir;
  HistoryRecorder recorder(
      HistoryWrite{.path = dir.path() / "h.db", .longest_span = minutes(2), .keep_days = 31});
  const std::string url = "http://127.0.0.1:8080/";
  const std::string expect = R"(Expect "Welcome")";
  const std::string key = url + " [" + expect + "]";
  recorder.write(std::vector{check(url, kStart, true, {}), check(key, kStart, false, {})});
  recorder.write(std::vector{check(url, kStart + minutes(1), true, kStart),
                             check(key, kStart + minutes(1), false, kStart)});
  // write returns nothing, so a failure would show only in this count.
  ASSERT_EQ(recorder.write_errors(), 0U);

  MetricsSnapshot snapshot;
  // The first two share URL and name but not key, so the second is labelled with its check. The
  // third is alone under its name and needs no label. The fourth repeats the first and adds no
  // series, which leaves three.
  snapshot.targets = {target("Shop", url, ""), target("Shop", url, expect),
                      target("Shop text", url, expect), target("Shop", url, "")};
  const HistoryMetrics metrics = history_metrics(recorder, snapshot, kStart + minutes(1));
  std::vector<std::tuple<std::string, std::string, double>> series;
  for (const UptimeSample& s : metrics.uptime) {
    EXPECT_EQ(s.url, url);
    if (s.window == "24h") {
      series.emplace_back(s.name, s.check, s.ratio);
    }
  }
  EXPECT_EQ(series, (std::vector<std::tuple<std::string, std::string, double>>{
                        {"Shop", "", 1}, {"Shop", expect, 0}, {"Shop text", "", 0}}));
}

}  // namespace
}  // namespace siteward
