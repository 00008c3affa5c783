#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/time.h"

// One plain picture of what is known about the watched targets: their state
// from the state file and their figures from the history. `--status`,
// `--report`, `--json`, the status page and the metrics each render it; none
// of them reads a file of its own.
namespace siteward {

// How a span of time divides for one URL. Time between two checks belongs to
// the earlier check's outcome; a gap too long to vouch for is unknown.
struct TimeSplit {
  std::chrono::seconds up{};
  std::chrono::seconds degraded{};  // up, but slower than the target allows
  std::chrono::seconds down{};
  std::chrono::seconds unknown{};

  // up (degraded included) / (up + down); nothing when no time is known.
  [[nodiscard]] std::optional<double> uptime() const {
    const auto known = up + down;
    if (known.count() <= 0) {
      return std::nullopt;
    }
    return static_cast<double>(up.count()) / static_cast<double>(known.count());
  }

  bool operator==(const TimeSplit&) const = default;
};

// One outage of one URL, from its first failed check to the first check
// that found it up again.
struct Incident {
  std::string url;
  std::string name;  // the target's name in the target file, else the URL
  UtcTime start;
  std::optional<UtcTime> end;  // none while it lasts
  std::string cause;           // the detail of the check that began it
  bool alerted = false;        // whether a down alert went out for it

  bool operator==(const Incident&) const = default;
};

// One UTC day of one URL, for the bars of the status page.
struct DaySplit {
  std::chrono::sys_days day;
  TimeSplit time;
  std::uint32_t incidents = 0;  // outages that began that day

  bool operator==(const DaySplit&) const = default;
};

// One check of the last day, for the response-time graph.
struct ResponsePoint {
  UtcTime at;
  std::chrono::milliseconds response_time{};
  bool online = false;

  bool operator==(const ResponsePoint&) const = default;
};

enum class TargetState {
  up,
  failing,  // down cycles counted, not yet confirmed: still up
  down,
  unknown,  // never checked
};

// How status.json, `--json` and the page's classes name a state.
[[nodiscard]] constexpr std::string_view state_name(TargetState state) {
  switch (state) {
    case TargetState::up:
      return "up";
    case TargetState::failing:
      return "failing";
    case TargetState::down:
      return "down";
    case TargetState::unknown:
      break;
  }
  return "unknown";
}

struct TargetSnapshot {
  std::string name;
  std::string url;
  TargetState state = TargetState::unknown;
  std::optional<UtcTime> since;  // down since, where known
  std::optional<UtcTime> last_checked;
  std::string detail;  // the last check's
  std::uint32_t failures = 0;

  // From the history; all empty without one.
  TimeSplit last_24h;
  TimeSplit last_7d;
  TimeSplit last_30d;
  TimeSplit last_90d;
  std::optional<std::chrono::milliseconds> median_24h;
  std::optional<std::chrono::milliseconds> p95_24h;
  std::uint32_t incidents_30d = 0;
  std::optional<Incident> last_incident;
  std::vector<DaySplit> days;                // the last 90 UTC days, oldest first
  std::vector<ResponsePoint> responses_24h;  // oldest first
  bool slow = false;                         // the latest check was up, but slow

  bool operator==(const TargetSnapshot&) const = default;
};

struct Snapshot {
  UtcTime made;
  bool with_history = false;
  std::vector<TargetSnapshot> targets;  // one per URL of the target file, in file order
  // Begun in the last 30 days, newest first: the most recent, as many as the
  // history lists at once; the others are only counted.
  std::vector<Incident> incidents;
  std::uint64_t incidents_omitted = 0;
  // While no reference site answers: since when; the states are from before.
  std::optional<UtcTime> offline_since{};

  bool operator==(const Snapshot&) const = default;
};

}  // namespace siteward
