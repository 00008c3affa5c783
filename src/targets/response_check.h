#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace siteward {

// Statuses from `first` to `last`, both included.
struct StatusRange {
  unsigned first = 0;
  unsigned last = 0;

  bool operator==(const StatusRange&) const = default;
};

// What a target's answer must show beyond getting through: the statuses
// that count as up, and text its body must or must not hold. The default
// (nothing set) is the rule of every target without these fields: 200 to
// 399 is up, redirects are followed, the body is never read.
struct ResponseCheck {
  std::vector<StatusRange> statuses;  // empty: 200 to 399
  std::optional<std::string> expect;
  std::optional<std::string> expect_not;
  // An up answer that took longer is slow, and still up: no part of the
  // judgement, so it plays no part in is_default or the record key either.
  std::optional<std::chrono::milliseconds> slow{};

  bool operator==(const ResponseCheck&) const = default;

  // Whether up and down are judged by the default rule.
  [[nodiscard]] bool is_default() const { return statuses.empty() && !reads_body(); }
  [[nodiscard]] bool reads_body() const { return expect.has_value() || expect_not.has_value(); }
  // Whether a final answer with `status` counts as up, body aside.
  [[nodiscard]] bool accepts(unsigned status) const;
  // Whether a redirect with `status` is the answer itself, not followed:
  // a 3xx listed among the statuses.
  [[nodiscard]] bool judges_redirect(unsigned status) const;
  // How long an up answer that took `took` took, in whole milliseconds, when
  // that is more than the Slow threshold; nothing without one or when not.
  [[nodiscard]] std::optional<std::chrono::milliseconds> slow_by(
      std::chrono::nanoseconds took) const;
};

// Reads a Status field's value: numbers and ranges of three-digit statuses
// from 100 to 599, separated by commas, such as "200-299, 401". Blanks may
// stand around each item and its hyphen. The error says which item is wrong,
// as "'20x' is not a status from 100 to 599".
[[nodiscard]] Result<std::vector<StatusRange>> parse_status_list(std::string_view text);

// The longest Slow threshold: a day, longer than any sensible time limit.
inline constexpr std::chrono::milliseconds kLongestSlow{86'400'000};

// Reads a Slow field's value: a whole number of milliseconds from 1 to
// kLongestSlow, digits only, such as "1500". The error says what is wrong,
// as "'1.5s' is not a number of milliseconds from 1 to 86400000".
[[nodiscard]] Result<std::chrono::milliseconds> parse_slow(std::string_view text);

// The statuses as the operator reads them back: "200-299, 401".
[[nodiscard]] std::string status_list_text(const std::vector<StatusRange>& statuses);

// The check in one line for people, its parts joined by "; ": `Status
// 200-299, 401; Expect "Welcome"; Expect not "Maintenance"`, the texts
// quoted with '"' and '\' escaped; empty for the default check.
[[nodiscard]] std::string response_check_text(const ResponseCheck& check);

// The key of a target's record in the state file: the URL alone for the
// default check, as ever, or else the URL and the check's text in brackets,
// so that two entries of one URL that judge it differently keep apart.
[[nodiscard]] std::string record_key(std::string_view url, const ResponseCheck& check);

}  // namespace siteward
