#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/time.h"
#include "report/snapshot.h"

// How the time between checks is divided: the span from one check of a URL
// to the next belongs to the earlier check's outcome, unless siteward did
// not run in between (it stopped, a cron run was missed), and then all of it
// is unknown. Spans are cut at UTC hours for the hourly roll-ups.
namespace siteward {

enum class SpanKind { up, degraded, down, unknown };

// What the span after a check with this outcome counts as, given how long
// it lasted and the longest span that still counts (twice the interval).
[[nodiscard]] SpanKind span_kind(bool online, bool slow, std::chrono::milliseconds length,
                                 std::chrono::milliseconds longest);

// What the span from the history's latest check of a URL, at `from`, to the
// next check, at `to`, counts as; times in milliseconds since the epoch.
// `follows` is the check that the cycle judged the next one to follow
// without a gap (CheckRecord::follows): when it is the one at `from`, the
// span is the earlier outcome's however long it lasted (a cycle may outlast
// the pause); with none, siteward did not run in between and all of it is
// unknown; when it is another, one that the history missed, only the
// length can tell, as in span_kind().
[[nodiscard]] SpanKind span_kind_between(bool online, bool slow, std::int64_t from, std::int64_t to,
                                         std::optional<std::int64_t> follows,
                                         std::chrono::milliseconds longest);

// The longest span that counts at this interval between cycles: twice it,
// saturated far beyond any real interval.
[[nodiscard]] std::chrono::milliseconds longest_span_for(std::uint64_t interval_seconds);

// `split` cut down to `span` where it holds more time than that, each part
// in proportion, so that its uptime stays as it was; unchanged otherwise.
// Only a clock put right after a jump forward counts a time twice, and
// neither count is the truer. `span` is at most the 90 days a reader sums.
[[nodiscard]] TimeSplit at_most(const TimeSplit& split, std::chrono::seconds span);

// Milliseconds since the Unix epoch, the history's unit of time.
[[nodiscard]] std::int64_t to_millis(UtcTime t);
[[nodiscard]] UtcTime from_millis(std::int64_t millis);

// The UTC hour that holds `millis`, counted from the epoch.
[[nodiscard]] std::int64_t hour_of(std::int64_t millis);

struct HourShare {
  std::int64_t hour = 0;  // UTC hours since the epoch
  std::int64_t millis = 0;

  bool operator==(const HourShare&) const = default;
};

// The span [from, to) in milliseconds, cut at UTC hours, oldest first.
// Nothing when `to` is not after `from` (a clock that went backwards).
[[nodiscard]] std::vector<HourShare> split_by_hour(std::int64_t from, std::int64_t to);

}  // namespace siteward
