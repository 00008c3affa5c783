/*
 * Builds trails by running made-up cycles through begin_cycle and end_cycle, then checks what they
 * say about gaps, offline time and the period between runs. Cycles are given as a start and a
 * length, so a case can set the pause between two cycles apart from how long they take. That
 * difference is what the rules rest on: long cycles must not count as gaps, and long pauses must.
 */
#include "checking/continuity.h"

#include <gtest/gtest.h>

#include <vector>

namespace siteward {
namespace {

using std::chrono::seconds;

const UtcTime kT0{seconds(1'700'000'000)};
constexpr UtcTime::duration kLimit = seconds(120);  // -i 60

// The trail of cycles that each start at `starts[i]` and last `lengths[i]`.
std::optional<CycleTrail> run(const std::vector<std::pair<UtcTime, UtcTime::duration>>& cycles,
                              CycleKind kind = CycleKind::full) {
  // Starts out empty, so the first cycle begins without a trail, and a case with no cycles returns
  // none.
  std::optional<CycleTrail> trail;
  for (const auto& [start, length] : cycles) {
    trail = end_cycle(begin_cycle(trail, start, kLimit).trail, start + length, kind);
  }
  return trail;
}

TEST(Continuity, WatchedSince) {
  struct Case {
    const char* name;
    std::vector<std::pair<UtcTime, UtcTime::duration>> cycles;  // before this one
    UtcTime checked;
    UtcTime start;
    bool watched;
  };
  // In the first row the check is 390 s old, well over the limit of 120, but the last cycle ended
  // only 60 s before the new start, so the target was watched. In the row left out of the latest
  // full cycle the pause is also 60 s, but that cycle began at kT0 + 61 s, after the check at kT0,
  // so it was not.
  const std::vector<Case> cases = {
      {"a cycle far longer than the pause is no gap",
       {{kT0, seconds(1)}, {kT0 + seconds(61), seconds(330)}},
       kT0 + seconds(61),
       kT0 + seconds(61) + seconds(330) + seconds(60),
       true},
      {"checked late in a long cycle, early in the next",
       {{kT0, seconds(1)}, {kT0 + seconds(61), seconds(900)}},
       kT0 + seconds(61) + seconds(899),
       kT0 + seconds(61) + seconds(960),
       true},
      {"a pause longer than the limit is a gap",
       {{kT0, seconds(1)}},
       kT0,
       kT0 + seconds(1) + seconds(121),
       false},
      {"a pause of exactly the limit is none",
       {{kT0, seconds(1)}},
       kT0,
       kT0 + seconds(1) + seconds(120),
       true},
      {"checked before a gap that lies further back",
       {{kT0, seconds(1)}, {kT0 + seconds(3600), seconds(1)}},
       kT0,
       kT0 + seconds(3661),
       false},
      {"left out of the latest full cycle (taken out of the file)",
       {{kT0, seconds(1)}, {kT0 + seconds(61), seconds(1)}},
       kT0,
       kT0 + seconds(122),
       false},
      {"a clock put back is no gap", {{kT0, seconds(1)}}, kT0, kT0 - seconds(3600), true},
      {"no trail: by the time since the check", {}, kT0, kT0 + seconds(120), true},
      {"no trail: too long ago", {}, kT0, kT0 + seconds(121), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(watched_since(run(c.cycles), c.checked, c.start, kLimit), c.watched);
  }
}

TEST(Continuity, OfflineAndStoppedCyclesNeitherCountNorBreak) {
  std::optional<CycleTrail> trail = run({{kT0, seconds(1)}});
  for (const CycleKind kind : {CycleKind::offline, CycleKind::offline, CycleKind::partial}) {
    // Counted from the end of the cycle before, so the pause is 60 s each time although the cycles
    // themselves last 200 s.
    const UtcTime start = trail->last_end + seconds(60);
    trail = end_cycle(begin_cycle(trail, start, kLimit).trail, start + seconds(200), kind);
  }
  // By now the check at kT0 is over 800 s old. It still counts because offline and partial cycles
  // leave last_full at kT0 and no pause began a new run.
  EXPECT_TRUE(watched_since(trail, kT0, trail->last_end + seconds(60), kLimit));
  EXPECT_EQ(trail->offline_since, std::nullopt) << "the latest cycle that probed ends it";
  EXPECT_EQ(trail->last_full, kT0);
}

TEST(Continuity, OfflineSinceTheFirstOfflineCycle) {
  std::optional<CycleTrail> trail =
      run({{kT0, seconds(1)}, {kT0 + seconds(61), seconds(1)}, {kT0 + seconds(122), seconds(1)}},
          CycleKind::offline);
  // All three cycles were offline, and the second and third did not move the time set by the
  // first.
  EXPECT_EQ(trail->offline_since, kT0);
  trail = end_cycle(begin_cycle(trail, kT0 + seconds(183), kLimit).trail, kT0 + seconds(184),
                    CycleKind::full);
  EXPECT_EQ(trail->offline_since, std::nullopt);
}

// Runs of 5 s begin every 900 s against a limit of 600 s, so each pause is 895 s. The first run
// has no trail to compare with, the second makes one gap and the third makes two, which is when
// advice is given.
TEST(Continuity, GapsInARowGiveThePeriod) {
  std::optional<CycleTrail> trail;
  std::vector<std::optional<std::string>> advice;
  for (int run_number = 0; run_number < 3; ++run_number) {
    const UtcTime start = kT0 + seconds(900) * run_number;
    const CycleBegin begun = begin_cycle(trail, start, seconds(600));
    EXPECT_EQ(begun.gap.has_value(), run_number > 0);
    advice.push_back(period_advice(begun.trail, 300));
    trail = end_cycle(begun.trail, start + seconds(5), CycleKind::full);
  }
  EXPECT_EQ(advice[0], std::nullopt);
  EXPECT_EQ(advice[1], std::nullopt) << "one gap may be a stop, not a period";
  ASSERT_TRUE(advice[2]);
  EXPECT_NE(advice[2]->find("runs are 900 s apart; set -i 900"), std::string::npos) << *advice[2];
  // The third run followed a gap, so the current run of cycles begins with it, at twice 900 s.
  EXPECT_EQ(trail->run_since, kT0 + seconds(1800));
  // A single pause within the limit, here 300 s, sets the count back to 0 and ends the advice.
  const CycleBegin on_time = begin_cycle(trail, trail->last_end + seconds(300), seconds(600));
  EXPECT_EQ(on_time.trail.gaps_in_a_row, 0U);
  EXPECT_EQ(period_advice(on_time.trail, 300), std::nullopt);
}

TEST(Continuity, GapLimitIsTwiceTheIntervalSaturated) {
  EXPECT_EQ(gap_limit(60), seconds(120));
  // An interval too large to double gives the largest duration, which no pause can exceed.
  EXPECT_EQ(gap_limit(UINT64_MAX), UtcTime::duration::max());
}

}  // namespace
}  // namespace siteward
