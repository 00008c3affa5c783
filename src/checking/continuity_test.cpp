#include "checking/continuity.h"

#include <gtest/gtest.h>

#include <vector>

namespace siteward {
namespace {

using namespace std::chrono_literals;

const UtcTime kT0{1'700'000'000s};
constexpr UtcTime::duration kLimit = 120s;  // -i 60

// The trail of cycles that each start at `starts[i]` and last `lengths[i]`.
std::optional<CycleTrail> run(const std::vector<std::pair<UtcTime, UtcTime::duration>>& cycles,
                              CycleKind kind = CycleKind::full) {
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
  const std::vector<Case> cases = {
      {"a cycle far longer than the pause is no gap",
       {{kT0, 1s}, {kT0 + 61s, 330s}},
       kT0 + 61s,
       kT0 + 61s + 330s + 60s,
       true},
      {"checked late in a long cycle, early in the next",
       {{kT0, 1s}, {kT0 + 61s, 900s}},
       kT0 + 61s + 899s,
       kT0 + 61s + 960s,
       true},
      {"a pause longer than the limit is a gap",
       {{kT0, 1s}},
       kT0,
       kT0 + 1s + 121s,
       false},
      {"a pause of exactly the limit is none",
       {{kT0, 1s}},
       kT0,
       kT0 + 1s + 120s,
       true},
      {"checked before a gap that lies further back",
       {{kT0, 1s}, {kT0 + 3600s, 1s}},
       kT0,
       kT0 + 3661s,
       false},
      {"left out of the latest full cycle (taken out of the file)",
       {{kT0, 1s}, {kT0 + 61s, 1s}},
       kT0,
       kT0 + 122s,
       false},
      {"a clock put back is no gap",
       {{kT0, 1s}},
       kT0,
       kT0 - 3600s,
       true},
      {"no trail: by the time since the check",
       {},
       kT0,
       kT0 + 120s,
       true},
      {"no trail: too long ago",
       {},
       kT0,
       kT0 + 121s,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(watched_since(run(c.cycles), c.checked, c.start, kLimit), c.watched);
  }
}

TEST(Continuity, OfflineAndStoppedCyclesNeitherCountNorBreak) {
  std::optional<CycleTrail> trail = run({{kT0, 1s}});
  for (const CycleKind kind : {CycleKind::offline, CycleKind::offline, CycleKind::partial}) {
    const UtcTime start = trail->last_end + 60s;
    trail = end_cycle(begin_cycle(trail, start, kLimit).trail, start + 200s, kind);
  }
  EXPECT_TRUE(watched_since(trail, kT0, trail->last_end + 60s, kLimit));
  EXPECT_EQ(trail->offline_since, std::nullopt) << "the latest cycle that probed ends it";
  EXPECT_EQ(trail->last_full, kT0);
}

TEST(Continuity, OfflineSinceTheFirstOfflineCycle) {
  std::optional<CycleTrail> trail = run({{kT0, 1s}, {kT0 + 61s, 1s}, {kT0 + 122s, 1s}}, CycleKind::offline);
  EXPECT_EQ(trail->offline_since, kT0);
  trail = end_cycle(begin_cycle(trail, kT0 + 183s, kLimit).trail, kT0 + 184s, CycleKind::full);
  EXPECT_EQ(trail->offline_since, std::nullopt);
}

TEST(Continuity, GapsInARowGiveThePeriod) {
  std::optional<CycleTrail> trail;
  std::vector<std::optional<std::string>> advice;
  for (int run_number = 0; run_number < 3; ++run_number) {
    const UtcTime start = kT0 + run_number * 900s;
    const CycleBegin begun = begin_cycle(trail, start, 600s);
    EXPECT_EQ(begun.gap.has_value(), run_number > 0);
    advice.push_back(period_advice(begun.trail, 300));
    trail = end_cycle(begun.trail, start + 5s, CycleKind::full);
  }
  EXPECT_EQ(advice[0], std::nullopt);
  EXPECT_EQ(advice[1], std::nullopt) << "one gap may be a stop, not a period";
  ASSERT_TRUE(advice[2]);
  EXPECT_NE(advice[2]->find("runs are 900 s apart; set -i 900"), std::string::npos) << *advice[2];
  EXPECT_EQ(trail->run_since, kT0 + 1800s);
  const CycleBegin on_time = begin_cycle(trail, trail->last_end + 300s, 600s);
  EXPECT_EQ(on_time.trail.gaps_in_a_row, 0U);
  EXPECT_EQ(period_advice(on_time.trail, 300), std::nullopt);
}

TEST(Continuity, GapLimitIsTwiceTheIntervalSaturated) {
  EXPECT_EQ(gap_limit(60), 120s);
  EXPECT_EQ(gap_limit(UINT64_MAX), UtcTime::duration::max());
}

}  // namespace
}  // namespace siteward
