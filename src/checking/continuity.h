#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/time.h"
#include "state/state_file.h"

// Whether siteward watched a target without a gap. A gap is time in which
// siteward did not run (it was stopped, a cron run was missed), never a cycle
// that took long: what counts is the pause between the end of one cycle and
// the start of the next, so `pause + the longest cycle` is never a gap. The
// failure counts, the windows of recent cycles, the outage's start and the
// history's unknown time all follow this one rule.
namespace siteward {

// The longest pause between two cycles that is not a gap: twice the
// interval, or "never" where that overflows.
[[nodiscard]] UtcTime::duration gap_limit(std::uint64_t interval_seconds);

// A cycle as it begins, seen against the trail of the cycles before it.
struct CycleBegin {
  CycleTrail trail;  // with this cycle's start, and the run it belongs to
  // How long siteward did not run before this cycle, where that was a gap;
  // none when it was not, or when no trail tells.
  std::optional<UtcTime::duration> gap{};

  bool operator==(const CycleBegin&) const = default;
};

[[nodiscard]] CycleBegin begin_cycle(const std::optional<CycleTrail>& before, UtcTime start,
                                     UtcTime::duration limit);

enum class CycleKind {
  full,     // every target had its turn
  partial,  // the cycle stopped early, keeping what it committed
  offline,  // no reference answered: nothing was decided
};

// The trail once the cycle has ended at `end`.
[[nodiscard]] CycleTrail end_cycle(CycleTrail begun, UtcTime end, CycleKind kind);

// Whether a record last checked at `checked` was watched without a gap up to
// the cycle that starts at `start`, by the trail of the cycles before it.
// Without a trail, by the time since the check alone.
[[nodiscard]] bool watched_since(const std::optional<CycleTrail>& before, UtcTime checked,
                                 UtcTime start, UtcTime::duration limit);

// Where runs keep coming further apart than the limit (a cron period longer
// than the interval), the warning that says what to set; none otherwise.
[[nodiscard]] std::optional<std::string> period_advice(const CycleTrail& trail,
                                                       std::uint64_t interval_seconds);

}  // namespace siteward
