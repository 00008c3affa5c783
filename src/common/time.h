#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace siteward {

// An instant in UTC with nanosecond precision.
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// The current time from the system clock.
[[nodiscard]] UtcTime utc_now();

enum class UtcOffset { zulu, plus_zero };  // written as "Z" or "+00:00"

// RFC 3339 with a fraction only when it is not zero (3, 6 or 9 digits, the
// fewest that show it exactly), e.g. "2025-03-01T08:15:42.5Z".
[[nodiscard]] std::string format_rfc3339(UtcTime t, UtcOffset offset);

// Reads RFC 3339 with any offset or "Z", with or without a fraction.
[[nodiscard]] std::optional<UtcTime> parse_rfc3339(std::string_view text);

// A length of time for people, in its two largest units: "45 s", "5 min",
// "2 h 5 min", "3 d 4 h". A negative one reads as "0 s".
[[nodiscard]] std::string format_duration(std::chrono::seconds length);

// The time from one instant to a later one, in whole seconds, as above.
[[nodiscard]] std::string format_duration(UtcTime from, UtcTime to);

// `to - from`, saturated at the duration's limits instead of wrapping: two
// instants from a damaged file can lie further apart than a duration holds.
[[nodiscard]] UtcTime::duration elapsed(UtcTime from, UtcTime to);

}  // namespace siteward
