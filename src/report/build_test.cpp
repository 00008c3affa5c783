/*
 * Runs build_snapshot on files written to a temporary directory and checks the start of an outage
 * it reports. Each case sets the state record, and optionally a two-check history, then compares
 * the single target's since with the expected instant.
 */
#include "report/build.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "history/history.h"
#include "support/temp_dir.h"

namespace siteward {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

// The first case's down_since is exactly one hour before this.
const UtcTime kNow{seconds(1'740'816'942)};  // 2025-03-01T08:15:42Z
constexpr std::string_view kUrl = "http://a.example/";

// Since when a target is down: the state file's word where it has one,
// else the history's open incident; never for a target that is up.
TEST(BuildSnapshotTest, ADownTargetIsDownSinceItsRecordOrElseItsOpenIncidentSays) {
  struct Case {
    const char* what;
    bool online;                          // in the state file
    const char* down_since;               // the record's member, if any
    std::optional<bool> history_checked;  // the history's latest check, where kept
    std::optional<UtcTime> since;
  };
  // With both sources present the record's hour-old start wins over the history's three-hour-old
  // one. Without it, two failed checks give the first one's time. A history whose latest check
  // succeeded has no open outage, so nothing is known.
  const std::vector<Case> cases = {
      {"the record's", false, R"(, "down_since": "2025-03-01T07:15:42Z")", false, kNow - hours(1)},
      {"the history's", false, "", false, kNow - hours(3)},
      {"neither knows", false, "", std::nullopt, std::nullopt},
      {"the history found it up", false, "", true, std::nullopt},
      {"up", true, "", false, std::nullopt},
  };
  for (const Case& c : cases) {
    const testing::TempDir dir;
    // Doubled braces are literal ones to fmt. The down_since text brings its own leading comma, so
    // an empty one still leaves valid JSON.
    SnapshotSources sources{
        .config = dir.write("urls.md", fmt::format("---\nURL: {}\nSubject: s\nTo: ops@example.com\n"
                                                   "Body:\nb\n",
                                                   kUrl)),
        .state = dir.write("state.json",
                           fmt::format(R"({{"urls": {{"{}": {{"online": {}, "last_checked": )"
                                       R"("2025-03-01T08:15:00Z", "last_detail": "d"{}}}}}}})",
                                       kUrl, c.online, c.down_since)),
        .history = std::nullopt};
    if (c.history_checked) {
      sources.history = dir.path() / "h.db";
      const std::vector<CheckRecord> checks = {
          {.url = std::string(kUrl), .at = kNow - hours(3), .online = false, .cause = "d"},
          {.url = std::string(kUrl),
           .at = kNow - hours(2),
           .online = *c.history_checked,
           .cause = "d"}};
      // Written one at a time, oldest first, so the second call adds to a history that already
      // holds the first check.
      for (const CheckRecord& check : checks) {
        ASSERT_TRUE(write_history({.path = *sources.history, .longest_span = hours(2)},
                                  std::vector{check}));
      }
    }
    const Result<Snapshot> snapshot = build_snapshot(sources, kNow);
    // Stops here on an error, as the next line reads the snapshot's value.
    ASSERT_TRUE(snapshot) << snapshot.error().one_line();
    EXPECT_EQ(snapshot->targets.at(0).since, c.since) << c.what;
  }
}

}  // namespace
}  // namespace siteward
