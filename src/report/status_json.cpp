#include "report/status_json.h"

#include <fmt/format.h>

#include <cstdint>
#include <iterator>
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

// The shortest text that reads back as the same double, as the JSON writer
// of --json writes it.
std::string json_ratio(std::optional<double> ratio) {
  return ratio ? fmt::format("{}", *ratio) : std::string("null");
}

std::string split_json(const TimeSplit& split) {
  return fmt::format(
      R"({{"ratio":{},"up_seconds":{},"degraded_seconds":{},"down_seconds":{},"unknown_seconds":{}}})",
      json_ratio(split.uptime()), split.up.count(), split.degraded.count(), split.down.count(),
      split.unknown.count());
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
      fmt::format(R"({{"url":{},"name":{},"start":{},"end":{},"cause":{},"alerted":{}}})",
                  json_string(incident.url), json_string(incident.name), json_time(incident.start),
                  json_time(incident.end), json_string(incident.cause), incident.alerted);
}

// One array per figure, a member per day from "first", oldest first,
// appended in place: a thousand targets have 630,000 of these numbers.
template <typename Figure>
void add_day_column(std::string& out, std::string_view name, const std::vector<DaySplit>& days,
                    Figure figure) {
  out += fmt::format(R"(,"{}":[)", name);
  for (std::size_t i = 0; i < days.size(); ++i) {
    if (i > 0) {
      out += ',';
    }
    figure(out, days[i]);
  }
  out += ']';
}

void add_number(std::string& out, std::int64_t n) {
  fmt::format_to(std::back_inserter(out), "{}", n);
}

void add_days(std::string& out, const std::vector<DaySplit>& days) {
  if (days.empty()) {
    out += "null";
    return;
  }
  out += "{\"first\":" + json_string(iso_day(days.front().day));
  add_day_column(out, "ratio", days, [](std::string& to, const DaySplit& d) {
    if (const std::optional<double> ratio = d.time.uptime()) {
      fmt::format_to(std::back_inserter(to), "{}", *ratio);
    } else {
      to += "null";
    }
  });
  add_day_column(out, "up_seconds", days,
                 [](std::string& to, const DaySplit& d) { add_number(to, d.time.up.count()); });
  add_day_column(out, "degraded_seconds", days, [](std::string& to, const DaySplit& d) {
    add_number(to, d.time.degraded.count());
  });
  add_day_column(out, "down_seconds", days,
                 [](std::string& to, const DaySplit& d) { add_number(to, d.time.down.count()); });
  add_day_column(out, "unknown_seconds", days, [](std::string& to, const DaySplit& d) {
    add_number(to, d.time.unknown.count());
  });
  add_day_column(out, "incidents", days,
                 [](std::string& to, const DaySplit& d) { add_number(to, d.incidents); });
  out += '}';
}

void add_target(std::string& out, const TargetSnapshot& target, bool with_history) {
  out += fmt::format(
      R"({{"name":{},"url":{},"state":"{}","since":{},"last_checked":{},"detail":{},"failures":{})",
      json_string(target.name), json_string(target.url), state_name(target.state),
      json_time(target.since), json_time(target.last_checked), json_string(target.detail),
      target.failures);
  if (!with_history) {
    out += "}";
    return;
  }
  out += fmt::format(
      R"(,"uptime":{{"24h":{},"7d":{},"30d":{},"90d":{}}},"response_ms":{{"median_24h":{},)"
      R"("p95_24h":{}}},"incidents_30d":{},"last_incident":)",
      split_json(target.last_24h), split_json(target.last_7d), split_json(target.last_30d),
      split_json(target.last_90d), json_ms(target.median_24h), json_ms(target.p95_24h),
      target.incidents_30d);
  if (target.last_incident) {
    add_incident(out, *target.last_incident);
  } else {
    out += "null";
  }
  out += R"(,"days":)";
  add_days(out, target.days);
  out += '}';
}

}  // namespace

std::string render_status_json(const Snapshot& snapshot) {
  std::string out = fmt::format(R"({{"made":{},"with_history":{},"targets":[)",
                                json_time(snapshot.made), snapshot.with_history);
  out.reserve(snapshot.targets.size() * 2400);  // a little more than most targets take
  for (std::size_t i = 0; i < snapshot.targets.size(); ++i) {
    out += i > 0 ? "," : "";
    add_target(out, snapshot.targets[i], snapshot.with_history);
  }
  out += "]";
  if (snapshot.with_history) {
    out += R"(,"incidents":[)";
    for (std::size_t i = 0; i < snapshot.incidents.size(); ++i) {
      out += i > 0 ? "," : "";
      add_incident(out, snapshot.incidents[i]);
    }
    out += "]";
  }
  return out + "}\n";
}

}  // namespace siteward
