/*
 * Classifies the time between two checks and does the arithmetic on it, keeping no state.
 * span_kind_between() settles what the cycle's own link can decide and leaves the rest to
 * span_kind(); split_by_hour() cuts at the hours that hour_of() numbers, which round down through
 * floor_div().
 */
#include "history/time_split.h"

#include <algorithm>

namespace siteward {
namespace {

constexpr std::int64_t kHour = 3'600'000;

// Rounds towards minus infinity, so that instants before 1970 fall in the
// hour that holds them.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  // Integer division truncates towards zero, so -1 / 3'600'000 gives 0; the remainder and the
  // differing signs bring that to -1.
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

SpanKind span_kind(bool online, bool slow, std::chrono::milliseconds length,
                   std::chrono::milliseconds longest) {
  if (length > longest) {
    return SpanKind::unknown;
  }
  if (!online) {
    return SpanKind::down;
  }
  return slow ? SpanKind::degraded : SpanKind::up;
}

SpanKind span_kind_between(bool online, bool slow, std::int64_t from, std::int64_t to,
                           std::optional<std::int64_t> follows, std::chrono::milliseconds longest) {
  if (!follows) {
    return SpanKind::unknown;
  }
  const std::chrono::milliseconds length(to - from);
  // With the length as its own limit, the length test in span_kind() cannot trip and the outcome
  // alone decides.
  return span_kind(online, slow, length, *follows == from ? length : longest);
}

std::chrono::milliseconds longest_span_for(std::uint64_t interval_seconds) {
  constexpr std::uint64_t kCentury = 100ULL * 366 * 86'400;
  // Capped before doubling, so a huge interval cannot wrap around.
  return std::chrono::seconds(2 * std::min(interval_seconds, kCentury));
}

TimeSplit at_most(const TimeSplit& split, std::chrono::seconds span) {
  // `degraded` is already inside `up`; adding it would count it twice.
  const std::chrono::seconds total = split.up + split.down + split.unknown;
  const std::int64_t room = std::max<std::int64_t>(span.count(), 0);
  // Also catches a total of zero, since `room` is never negative, so part() never divides by zero.
  if (total.count() <= room) {
    return split;
  }
  const auto part = [&](std::chrono::seconds of) {
    return std::chrono::seconds(of.count() * room / total.count());
  };
  return {part(split.up), part(split.degraded), part(split.down), part(split.unknown)};
}

std::int64_t to_millis(UtcTime t) {
  return std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
}

UtcTime from_millis(std::int64_t millis) { return UtcTime(std::chrono::milliseconds(millis)); }

std::int64_t hour_of(std::int64_t millis) { return floor_div(millis, kHour); }

std::vector<HourShare> split_by_hour(std::int64_t from, std::int64_t to) {
  std::vector<HourShare> shares;
  while (from < to) {
    const std::int64_t hour = hour_of(from);
    const std::int64_t end = std::min(to, (hour + 1) * kHour);
    shares.push_back({hour, end - from});
    from = end;
  }
  return shares;
}

}  // namespace siteward
