#include "report/status_json.h"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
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

// Printable ASCII without a quote or backslash reads the same inside quotes;
// most names, URLs and details are just that, and need no escaping pass.
bool needs_escaping(std::string_view text) {
  return std::ranges::any_of(text,
                             [](char c) { return c < 0x20 || c > 0x7e || c == '"' || c == '\\'; });
}

// The one way a text goes into status.json.
std::string json_string(std::string_view text) {
  if (!needs_escaping(text)) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    out += text;
    out += '"';
    return out;
  }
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

// A thousand targets have 630,000 of the numbers of their days: a column is
// written straight into room made at the end of the text, with no check of
// room per number, and the text is then cut to what was written.
constexpr std::size_t kNumberRoom = 32;  // a comma and a number: "{}" writes 24 bytes at most

char* write_text(char* to, std::string_view text) {
  return std::copy(text.begin(), text.end(), to);
}

char* write_number(char* to, std::int64_t n) { return std::to_chars(to, to + kNumberRoom, n).ptr; }

// The same text as "{}" gives: the shortest that reads back as the same double.
// Most days were up all day, so their 1 is written without converting.
char* write_ratio(char* to, std::optional<double> ratio) {
  if (!ratio) {
    return write_text(to, "null");
  }
  if (*ratio == 1.0) {
    return write_text(to, "1");
  }
  return fmt::format_to(to, FMT_COMPILE("{}"), *ratio);
}

// One array per figure, a member per day from "first", oldest first.
template <typename Figure>
void add_day_column(std::string& out, std::string_view name, const std::vector<DaySplit>& days,
                    Figure figure) {
  const std::size_t start = out.size();
  out.resize(start + name.size() + 8 + days.size() * kNumberRoom);
  char* to = write_text(out.data() + start, R"(,")");
  to = write_text(write_text(to, name), R"(":[)");
  for (std::size_t i = 0; i < days.size(); ++i) {
    if (i > 0) {
      *to++ = ',';
    }
    to = figure(to, days[i]);
  }
  *to++ = ']';
  out.resize(static_cast<std::size_t>(to - out.data()));
}

void add_days(std::string& out, const std::vector<DaySplit>& days) {
  if (days.empty()) {
    out += "null";
    return;
  }
  out += "{\"first\":" + json_string(iso_day(days.front().day));
  add_day_column(out, "ratio", days,
                 [](char* to, const DaySplit& d) { return write_ratio(to, d.time.uptime()); });
  add_day_column(out, "up_seconds", days,
                 [](char* to, const DaySplit& d) { return write_number(to, d.time.up.count()); });
  add_day_column(out, "degraded_seconds", days, [](char* to, const DaySplit& d) {
    return write_number(to, d.time.degraded.count());
  });
  add_day_column(out, "down_seconds", days,
                 [](char* to, const DaySplit& d) { return write_number(to, d.time.down.count()); });
  add_day_column(out, "unknown_seconds", days, [](char* to, const DaySplit& d) {
    return write_number(to, d.time.unknown.count());
  });
  add_day_column(out, "incidents", days,
                 [](char* to, const DaySplit& d) { return write_number(to, d.incidents); });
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

// Enough that the text is never copied as it grows: memory reserved but not
// written costs next to nothing, a copy of megabytes does not.
std::size_t reserved_bytes(const Snapshot& snapshot) {
  std::size_t bytes = 1000 + snapshot.incidents.size() * 400;
  for (const TargetSnapshot& target : snapshot.targets) {
    bytes += 1400 + target.days.size() * 56;
  }
  return bytes;
}

}  // namespace

std::string render_status_json(const Snapshot& snapshot) {
  std::string out;
  render_status_json_into(out, snapshot);
  return out;
}

void render_status_json_into(std::string& out, const Snapshot& snapshot) {
  out.clear();
  out.reserve(reserved_bytes(snapshot));
  fmt::format_to(std::back_inserter(out), R"({{"made":{},"with_history":{},"targets":[)",
                 json_time(snapshot.made), snapshot.with_history);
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
  out += "}\n";
}

}  // namespace siteward
