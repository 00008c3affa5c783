/*
 * Turns instants into RFC 3339 text and back, and writes lengths of time for people. Parsing runs
 * one Cursor from left to right: each reader consumes its part and fills a shared Fields,
 * fields_valid checks the calendar and clock ranges, and to_utc does the arithmetic last, relying
 * on that check. Formatting goes the other way, splitting an instant into a day and the time
 * within it. Durations between two instants pass through elapsed, so an extreme pair saturates
 * before it is rounded and printed.
 */
#include "common/time.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

namespace siteward {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// ".5" would not be one of the allowed widths: the fraction is shown with 3, 6
// or 9 digits, whichever is the first to show it exactly.
std::string format_fraction(std::int64_t nanos) {
  if (nanos == 0) {
    return "";
  }
  // The zero padding keeps the place value: 10'000'000 ns divides to 10 and is written ".010", not
  // ".10".
  if (nanos % 1'000'000 == 0) {
    return fmt::format(".{:03}", nanos / 1'000'000);
  }
  if (nanos % 1'000 == 0) {
    return fmt::format(".{:06}", nanos / 1'000);
  }
  return fmt::format(".{:09}", nanos);
}

// A cursor over the text being parsed; every reader fails on a short input.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  // Reads exactly `count` digits. On failure the cursor is not moved back and `out` holds a
  // partial value, so callers must give up on the whole text.
  bool digits(std::size_t count, int& out) {
    out = 0;
    for (std::size_t i = 0; i < count; ++i) {
      if (pos_ >= text_.size() || !is_digit(text_[pos_])) {
        return false;
      }
      out = out * 10 + (text_[pos_++] - '0');
    }
    return true;
  }

  bool literal(char c) { return one_of(std::string_view(&c, 1)); }

  bool one_of(std::string_view choices) {
    if (pos_ < text_.size() && choices.find(text_[pos_]) != std::string_view::npos) {
      ++pos_;
      return true;
    }
    return false;
  }

  // Reads the digits after "."; those beyond the ninth are below a nanosecond
  // and are dropped.
  bool fraction(std::int64_t& nanos) {
    // The value is scaled to nine digits whatever was written: "5" is read as 5 and multiplied by
    // ten eight times, giving 500'000'000. Since at most nine digits are added up, the result
    // stays below one second.
    nanos = 0;
    std::size_t count = 0;
    for (; pos_ < text_.size() && is_digit(text_[pos_]); ++pos_, ++count) {
      if (count < 9) {
        nanos = nanos * 10 + (text_[pos_] - '0');
      }
    }
    for (std::size_t i = count; i < 9; ++i) {
      nanos *= 10;
    }
    return count > 0;
  }

  // The '\0' at the end matches none of the characters callers compare with. The end itself is
  // decided by position in at_end, so a real NUL in the text is not mistaken for it.
  [[nodiscard]] char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  [[nodiscard]] bool at_end() const { return pos_ == text_.size(); }

 private:
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  std::string_view text_;
  std::size_t pos_ = 0;
};

struct Fields {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::int64_t nanos = 0;
  int offset_minutes = 0;  // east of UTC
};

// The && chain is what keeps the reads in order and stops at the first mismatch. Widths are fixed,
// so "2024-3-05" fails at the month.
bool read_date(Cursor& in, Fields& f) {
  return in.digits(4, f.year) && in.literal('-') && in.digits(2, f.month) && in.literal('-') &&
         in.digits(2, f.day);
}

bool read_time(Cursor& in, Fields& f) {
  if (!(in.digits(2, f.hour) && in.literal(':') && in.digits(2, f.minute) && in.literal(':') &&
        in.digits(2, f.second))) {
    return false;
  }
  // Without a "." the fraction is simply absent and nanos stays 0; once a "." is there, at least
  // one digit must follow.
  return in.peek() != '.' || (in.literal('.') && in.fraction(f.nanos));
}

bool read_offset(Cursor& in, Fields& f) {
  if (in.one_of("Zz")) {
    return true;
  }
  // The sign has to be looked at before one_of consumes it below, as one_of does not tell which
  // character matched.
  const bool east = in.peek() == '+';
  int hours = 0;
  int minutes = 0;
  if (!(in.one_of("+-") && in.digits(2, hours) && in.literal(':') && in.digits(2, minutes))) {
    return false;
  }
  if (hours > 23 || minutes > 59) {
    return false;
  }
  // The sign covers hours and minutes together: "-09:30" becomes -570, "+01:00" becomes 60.
  f.offset_minutes = (east ? 1 : -1) * (hours * 60 + minutes);
  return true;
}

// Leap seconds (":60") are refused: the clock this program reads never shows
// one, and a UTC instant here cannot hold it.
bool fields_valid(const Fields& f) {
  const std::chrono::year_month_day date{std::chrono::year{f.year},
                                         std::chrono::month{static_cast<unsigned>(f.month)},
                                         std::chrono::day{static_cast<unsigned>(f.day)}};
  // Lower bounds for the time need no check, because the digit reader accepts no sign. Month 0,
  // day 0 and a 29 February outside a leap year are caught by date.ok().
  return date.ok() && f.hour <= 23 && f.minute <= 59 && f.second <= 59;
}

// The instant must fit the nanosecond clock (years 1677 to 2262); anything
// outside is refused rather than wrapped.
std::optional<UtcTime> to_utc(const Fields& f) {
  const std::chrono::sys_days days{std::chrono::year{f.year} /
                                   std::chrono::month{static_cast<unsigned>(f.month)} /
                                   std::chrono::day{static_cast<unsigned>(f.day)}};
  // An offset east of UTC is ahead of it, so it is subtracted: 08:08:09+01:00 becomes 07:08:09
  // UTC.
  const std::int64_t secs = std::int64_t{days.time_since_epoch().count()} * 86'400 +
                            std::int64_t{f.hour} * 3'600 + std::int64_t{f.minute} * 60 + f.second -
                            std::int64_t{f.offset_minutes} * 60;
  // The limit is 9'223'372'036 - 1 seconds. The second given up leaves room for adding up to
  // 999'999'999 ns without overflow.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / kNanosPerSecond - 1;
  if (secs > kMax || secs < -kMax) {
    return std::nullopt;
  }
  return UtcTime{nanoseconds{secs * kNanosPerSecond + f.nanos}};
}

}  // namespace

UtcTime utc_now() {
  return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
}

std::string format_rfc3339(UtcTime t, UtcOffset offset) {
  // floor, unlike a truncating cast, goes to the earlier day before 1970 too. For
  // 1969-12-31T23:59:59.250, which is -750 ms, it gives 31 December and a positive time of day.
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss<nanoseconds> time{t - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count(),
                     format_fraction(time.subseconds().count()),
                     offset == UtcOffset::zulu ? "Z" : "+00:00");
}

// The "T" may be written "t" and the "Z" "z": RFC 3339 makes them
// case-insensitive.
std::optional<UtcTime> parse_rfc3339(std::string_view text) {
  Cursor in(text);
  Fields f;
  // at_end refuses trailing text, and fields_valid comes last because it needs every field filled.
  if (!(read_date(in, f) && in.one_of("Tt") && read_time(in, f) && read_offset(in, f) &&
        in.at_end() && fields_valid(f))) {
    return std::nullopt;
  }
  return to_utc(f);
}

std::string format_duration(std::chrono::seconds length) {
  struct Unit {
    std::int64_t seconds;
    std::string_view name;
  };
  constexpr std::array<Unit, 4> kUnits = {{{86'400, "d"}, {3'600, "h"}, {60, "min"}, {1, "s"}}};
  std::int64_t left = std::max<std::int64_t>(length.count(), 0);
  std::string out;
  int shown = 0;
  for (const Unit& unit : kUnits) {
    const std::int64_t count = left / unit.seconds;
    left %= unit.seconds;
    // `shown` counts places from the first non-zero unit on, and the second place is used up even
    // when its count is zero. For 7'259 s, hours give "2 h", minutes are 0 and add nothing, and
    // the 59 s are no longer looked at, so the result is "2 h".
    if (shown == 1 || (count > 0 && shown == 0)) {
      if (count > 0) {
        out += fmt::format("{}{} {}", out.empty() ? "" : " ", count, unit.name);
      }
      ++shown;
    }
  }
  return out.empty() ? "0 s" : out;
}

std::string format_duration(UtcTime from, UtcTime to) {
  // floor drops a started second, so 59.999 s reads "59 s". A small negative length becomes -1 s,
  // which the other overload clamps to zero.
  return format_duration(std::chrono::floor<std::chrono::seconds>(elapsed(from, to)));
}

UtcTime::duration elapsed(UtcTime from, UtcTime to) {
  using Duration = UtcTime::duration;
  Duration::rep difference = 0;
  // Works on the raw tick counts, since a plain subtraction of the two instants could overflow a
  // signed integer, which is undefined behaviour.
  if (__builtin_sub_overflow(to.time_since_epoch().count(), from.time_since_epoch().count(),
                             &difference)) {
    // The wrapped difference is useless here, but comparing the instants cannot overflow and still
    // gives the direction.
    return to > from ? Duration::max() : Duration::min();
  }
  return Duration(difference);
}

}  // namespace siteward
