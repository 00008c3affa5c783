#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "common/time.h"

// The one way outside text (names, URLs, causes) goes into the status page.
namespace siteward {

// `text` made safe for HTML, both as element text and as a quoted attribute
// value: `& < > " '` become character references, bytes that are not UTF-8
// become U+FFFD, and control characters and bidirectional overrides become
// '?' (a name must not make the page read in another order than it is
// written).
[[nodiscard]] std::string escape_html(std::string_view text);

// Whether `url` may be a link's target: only http and https URLs are, so a
// `javascript:` or `data:` URL is never something a click runs.
[[nodiscard]] bool is_web_url(std::string_view url);

// "2025-03-01".
[[nodiscard]] std::string iso_day(std::chrono::sys_days day);

// "2025-03-01 08:15 UTC".
[[nodiscard]] std::string page_time(UtcTime t);

// A length of time as people say it, rounded to its largest units: "45 s"
// under a minute, "16 min" under an hour, "2 h 5 min" under a day, then "3 d
// 4 h" (never "15 min 59 s"). A negative one reads as "0 s".
[[nodiscard]] std::string page_duration(std::chrono::seconds length);

// The time from one instant to a later one, as above.
[[nodiscard]] std::string page_duration(UtcTime from, UtcTime to);

}  // namespace siteward
