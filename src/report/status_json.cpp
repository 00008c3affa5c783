#include "report/status_json.h"

#include <fmt/format.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "common/text.h"
#include "report/html_text.h"

// Written as text, not built as a tree: a tree of every day of a thousand
// targets would take most of a cycle's page-writing time in allocations.
namespace siteward {
namespace {

// The one way a text goes into status.json.
std::string json_string(std::string_view text) {
  return nlohmann::json(to_valid_utf8(text)).dump();
}

std::string json_time(const std::optional<UtcTime>& t) {
  return t ? json_string(format_rfc3339(*t, UtcOffset::zulu)) : std::string("null");
}

// Six decimals, never rounded up: 0.9999996 is 0.999999, not 1.
std::string json_ratio(const TimeSplit& split) {
  const std::optional<double> uptime = split.uptime();
  if (!uptime) {
    return "null";
  }
  const auto millionths = static_cast<long long>(std::floor(*uptime * 1e6));
  if (millionths >= 1'000'000) {
    return "1";
  }
  std::string text = fmt::format("0.{:06}", std::max(millionths, 0LL));
  text.erase(text.find_last_not_of('0') + 1);
  return text == "0." ? std::string("0") : text;
}

std::string json_ms(const std::optional<std::chrono::milliseconds>& value) {
  return value ? std::to_string(value->count()) : std::string("null");
}

std::string_view state_name(TargetState state) {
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

void add_incident(std::string& out, const Incident& incident) {
  out +=
      fmt::format(R"({{"name":{},"url":{},"start":{},"end":{},"cause":{},"alerted":{}}})",
                  json_string(incident.name), json_string(incident.url), json_time(incident.start),
                  json_time(incident.end), json_string(incident.cause), incident.alerted);
}

// One array per figure, a member per day from `first`, oldest first.
template <typename Figure>
std::string day_column(const std::vector<DaySplit>& days, Figure figure) {
  std::string out = "[";
  for (const DaySplit& day : days) {
    out += out.size() > 1 ? "," : "";
    out += figure(day);
  }
  return out + "]";
}

std::string days_json(const std::vector<DaySplit>& days) {
  if (days.empty()) {
    return "null";
  }
  const auto seconds = [](std::chrono::seconds s) { return std::to_string(s.count()); };
  return fmt::format(
      R"({{"first":{},"uptime":{},"up_seconds":{},"degraded_seconds":{},"down_seconds":{},)"
      R"("unknown_seconds":{},"incidents":{}}})",
      json_string(iso_day(days.front().day)),
      day_column(days, [](const DaySplit& d) { return json_ratio(d.time); }),
      day_column(days, [&](const DaySplit& d) { return seconds(d.time.up); }),
      day_column(days, [&](const DaySplit& d) { return seconds(d.time.degraded); }),
      day_column(days, [&](const DaySplit& d) { return seconds(d.time.down); }),
      day_column(days, [&](const DaySplit& d) { return seconds(d.time.unknown); }),
      day_column(days, [](const DaySplit& d) { return std::to_string(d.incidents); }));
}

void add_target(std::string& out, const TargetSnapshot& target) {
  out += fmt::format(
      R"({{"name":{},"url":{},"state":"{}","since":{},"last_checked":{},"detail":{},"failures":{},)",
      json_string(target.name), json_string(target.url), state_name(target.state),
      json_time(target.since), json_time(target.last_checked), json_string(target.detail),
      target.failures);
  out += fmt::format(
      R"("uptime":{{"24h":{},"7d":{},"30d":{},"90d":{}}},"response_ms":{{"median_24h":{},)"
      R"("p95_24h":{}}},"incidents_30d":{},"last_incident":)",
      json_ratio(target.last_24h), json_ratio(target.last_7d), json_ratio(target.last_30d),
      json_ratio(target.last_90d), json_ms(target.median_24h), json_ms(target.p95_24h),
      target.incidents_30d);
  if (target.last_incident) {
    add_incident(out, *target.last_incident);
  } else {
    out += "null";
  }
  out += fmt::format(R"(,"days":{}}})", days_json(target.days));
}

std::string summary(const Snapshot& snapshot) {
  std::array<std::size_t, 4> counts{};  // up, failing, down, unknown
  for (const TargetSnapshot& target : snapshot.targets) {
    ++counts.at(static_cast<std::size_t>(target.state));
  }
  return fmt::format(R"({{"targets":{},"up":{},"failing":{},"down":{},"unknown":{}}})",
                     snapshot.targets.size(), counts[0], counts[1], counts[2], counts[3]);
}

}  // namespace

std::string render_status_json(const Snapshot& snapshot) {
  std::string out = fmt::format(R"({{"made":{},"history":{},"summary":{},"targets":[)",
                                json_time(snapshot.made), snapshot.with_history, summary(snapshot));
  out.reserve(snapshot.targets.size() * 2400);  // a little more than most targets take
  for (std::size_t i = 0; i < snapshot.targets.size(); ++i) {
    out += i > 0 ? "," : "";
    add_target(out, snapshot.targets[i]);
  }
  out += R"(],"incidents":[)";
  for (std::size_t i = 0; i < snapshot.incidents.size(); ++i) {
    out += i > 0 ? "," : "";
    add_incident(out, snapshot.incidents[i]);
  }
  return out + "]}\n";
}

}  // namespace siteward
