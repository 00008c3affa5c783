/*
 * Tells time in which nothing ran from a cycle that merely took long, by means of a trail handed
 * from cycle to cycle. begin_cycle takes the stored trail, end_cycle takes the one that
 * begin_cycle returned, and its result is what the next cycle starts from. watched_since needs the
 * trail from before begin_cycle: the new one has its last_end moved up to this cycle's start,
 * which would hide the pause.
 */
#include "checking/continuity.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>

namespace siteward {

UtcTime::duration gap_limit(std::uint64_t interval_seconds) {
  constexpr auto kLimit =
      std::chrono::duration_cast<std::chrono::seconds>(UtcTime::duration::max()).count() / 2;
  // kLimit is half of the seconds a duration can hold, so the doubling below cannot overflow.
  if (interval_seconds > static_cast<std::uint64_t>(kLimit)) {
    return UtcTime::duration::max();
  }
  return 2 * std::chrono::seconds(interval_seconds);
}

CycleBegin begin_cycle(const std::optional<CycleTrail>& before, UtcTime start,
                       UtcTime::duration limit) {
  if (!before) {
    return {CycleTrail{.run_since = start, .last_start = start, .last_end = start}};
  }
  CycleBegin begun{*before};
  CycleTrail& trail = begun.trail;
  // A clock put back makes the pause negative: that is no gap.
  if (const UtcTime::duration pause = elapsed(before->last_end, start); pause > limit) {
    begun.gap = pause;
    trail.run_since = start;
    // The count stays at its maximum, since wrapping to 0 would silence period_advice.
    trail.gaps_in_a_row = before->gaps_in_a_row == std::numeric_limits<std::uint32_t>::max()
                              ? before->gaps_in_a_row
                              : before->gaps_in_a_row + 1;
    // The period runs from start to start, the gap from end to start: runs of 5 s begun every 900
    // s have a gap of 895 s and a period of 900 s.
    const auto period =
        std::chrono::duration_cast<std::chrono::seconds>(elapsed(before->last_start, start));
    trail.period_seconds = static_cast<std::uint64_t>(std::max<std::int64_t>(period.count(), 0));
  } else {
    trail.gaps_in_a_row = 0;
    trail.period_seconds.reset();
  }
  trail.last_start = start;
  trail.last_end = start;
  return begun;
}

CycleTrail end_cycle(CycleTrail begun, UtcTime end, CycleKind kind) {
  // A clock put back during the cycle must not place its end before its start.
  begun.last_end = std::max(end, begun.last_start);
  switch (kind) {
    case CycleKind::full:
      // The start is kept, not the end, because watched_since wants checks made during this cycle
      // to lie at or after last_full.
      begun.last_full = begun.last_start;
      begun.offline_since.reset();
      break;
    case CycleKind::partial:
      begun.offline_since.reset();
      break;
    case CycleKind::offline:
      // Later offline cycles in a row keep the start of the first one.
      begun.offline_since = begun.offline_since.value_or(begun.last_start);
      break;
  }
  return begun;
}

bool watched_since(const std::optional<CycleTrail>& before, UtcTime checked, UtcTime start,
                   UtcTime::duration limit) {
  if (!before) {
    return elapsed(checked, start) <= limit;
  }
  if (elapsed(before->last_end, start) > limit) {
    return false;
  }
  // Checked in the run that goes on now, and not left out of its latest
  // full cycle (a target taken out of the file and put back later).
  return checked >= std::max(before->run_since, before->last_full.value_or(before->run_since));
}

std::optional<std::string> period_advice(const CycleTrail& trail, std::uint64_t interval_seconds) {
  if (trail.gaps_in_a_row < 2 || !trail.period_seconds) {
    return std::nullopt;
  }
  const std::uint64_t period = *trail.period_seconds;
  return fmt::format(
      "runs are {} s apart; set -i {} (--interval-seconds is {}, and a check more than twice "
      "that after the run before starts confirmation counts and uptime afresh)",
      period, period, interval_seconds);
}

}  // namespace siteward
