/*
 * Turns outside strings into HTML text, and times and lengths into the wording of the page.
 * escape_html cleans the bytes first and escapes second; the two page_duration overloads share one
 * set of rounding rules.
 */
#include "report/html_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "common/text.h"

namespace siteward {
namespace {

// Printable ASCII without a character that HTML gives a meaning to is its own
// escaped form; most names and URLs are just that, and skip the passes below.
bool is_plain(std::string_view text) {
  // Bytes of multi-byte UTF-8 fail this test whether char is signed or not, so such text takes the
  // full path.
  return std::ranges::all_of(text, [](char c) {
    return c >= 0x20 && c <= 0x7e && c != '&' && c != '<' && c != '>' && c != '"' && c != '\'';
  });
}

}  // namespace

std::string escape_html(std::string_view text) {
  if (is_plain(text)) {
    return std::string(text);
  }
  // Repaired first, so that printable is given well-formed UTF-8.
  const std::string clean = printable(to_valid_utf8(text));
  std::string out;
  out.reserve(clean.size());
  // A single pass over the input, so the ampersand of a reference just written is not escaped
  // again. Going byte by byte is enough, since no byte of a multi-byte sequence equals one of
  // these five characters.
  for (const char c : clean) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

bool is_web_url(std::string_view url) {
  return starts_with_ascii_nocase(url, "http://") || starts_with_ascii_nocase(url, "https://");
}

std::string iso_day(std::chrono::sys_days day) {
  const std::chrono::year_month_day date{day};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
}

std::string page_time(UtcTime t) {
  // floor, unlike a cast, also gives the right day before 1970 and leaves a time of day that is
  // not negative.
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::hh_mm_ss clock{std::chrono::floor<std::chrono::minutes>(t - day)};
  return fmt::format("{} {:02}:{:02} UTC", iso_day(day), clock.hours().count(),
                     clock.minutes().count());
}

std::string page_duration(std::chrono::seconds length) {
  const std::int64_t seconds = std::max<std::int64_t>(length.count(), 0);
  if (seconds < 60) {
    return fmt::format("{} s", seconds);
  }
  // Each step rounds to the nearest of its smaller unit, half up.
  const std::int64_t minutes = (seconds + 30) / 60;
  // Tests the rounded value, so 59 min 30 s becomes 60 minutes and falls through to "1 h" instead
  // of reading "60 min".
  if (minutes < 60) {
    return fmt::format("{} min", minutes);
  }
  constexpr std::int64_t kMinutesADay = 1440;
  if (minutes < kMinutesADay) {
    return minutes % 60 == 0 ? fmt::format("{} h", minutes / 60)
                             : fmt::format("{} h {} min", minutes / 60, minutes % 60);
  }
  // Rounded from the seconds, not from the minutes, to round only once: 24 h 29 min 30 s is "1 d",
  // while going through 1470 minutes would give 25 hours.
  const std::int64_t hours = (seconds + 1800) / 3600;
  return hours % 24 == 0 ? fmt::format("{} d", hours / 24)
                         : fmt::format("{} d {} h", hours / 24, hours % 24);
}

std::string page_duration(UtcTime from, UtcTime to) {
  // Drops the fraction of a second before rounding: 15 min 59.999 s counts as 959 s and reads "16
  // min".
  return page_duration(std::chrono::floor<std::chrono::seconds>(elapsed(from, to)));
}

}  // namespace siteward
