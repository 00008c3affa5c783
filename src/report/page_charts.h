#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/time.h"
#include "report/snapshot.h"

// The two pictures of a target's row on the status page: the daily uptime
// bars and the response-time graph, each with its text alternative.
namespace siteward {

// An uptime ratio floored to hundredths of a percent (99.999 % is 9999, never
// 10000): a page must not round a day with an outage up to 100 %.
[[nodiscard]] int uptime_hundredths(double ratio);

// "100%", "99.95%", or "–" for nothing known.
[[nodiscard]] std::string uptime_label(std::optional<double> ratio);

// Days that read the same in a row are drawn as one element: a stretch of
// days with the same uptime label and no incident, or with nothing known.
// That keeps the page small, since most days of most targets are alike.
struct BarRun {
  std::chrono::sys_days first;
  int days = 1;
  std::optional<int> hundredths;  // none: nothing known
  std::uint32_t incidents = 0;
  bool slow = false;  // up all the time known, but slower than allowed at times

  bool operator==(const BarRun&) const = default;
};

// The `count` days that end with `last`, oldest first, each from `days` where
// it holds that day and unknown where it does not.
[[nodiscard]] std::vector<BarRun> bar_runs(std::span<const DaySplit> days,
                                           std::chrono::sys_days last, int count);

// Whether a day of the bars was slow without being down.
[[nodiscard]] bool has_slow_day(const TargetSnapshot& target);

// The bars of the 90 days up to `today`, with a title per stretch of days and
// a caption in words (the uptime and how many days had downtime).
[[nodiscard]] std::string render_day_bars(const TargetSnapshot& target,
                                          std::chrono::sys_days today);
// The same, appended to `out`, as the page writes a row in one piece.
void add_day_bars(std::string& out, const TargetSnapshot& target, std::chrono::sys_days today);

// The response times of the 24 hours before `made` as an inline SVG line, a
// mark at the foot of each half hour with a failed check, and a title that
// says the figures; a short text where no check is known.
[[nodiscard]] std::string render_response_graph(const TargetSnapshot& target, UtcTime made);
// The same, appended to `out`.
void add_response_graph(std::string& out, const TargetSnapshot& target, UtcTime made);

}  // namespace siteward
