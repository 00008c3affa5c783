#include "report/status_json.h"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <numeric>
#include <optional>
#include <string_view>

#include "common/text.h"
#include "report/html_text.h"
#include "report/text_room.h"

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
void add_json_string(std::string& out, std::string_view text) {
  if (needs_escaping(text)) {
    out += nlohmann::json(to_valid_utf8(text)).dump();
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

void add_json_time(std::string& out, const std::optional<UtcTime>& t) {
  if (t) {
    add_json_string(out, format_rfc3339(*t, UtcOffset::zulu));
  } else {
    out += "null";
  }
}

// `"name":`, after the brace that opens an object or the comma before a
// member.
void add_key(std::string& out, char lead, std::string_view name) {
  out += lead;
  out += '"';
  out += name;
  out += "\":";
}

// A thousand targets have 630,000 of the numbers of their days: a column is
// written in room made for it at once (text_room.h).
constexpr std::size_t kNumberRoom = 32;  // a comma and a number: "{}" writes 24 bytes at most

// The shortest text that reads back as the same double, as "{}" and the JSON
// writer of --json write it. Most days were up all day: their 1 is written
// without converting.
char* write_ratio(char* to, std::optional<double> ratio) {
  if (!ratio) {
    return write_text(to, "null");
  }
  if (*ratio == 1.0) {
    return write_text(to, "1");
  }
  return fmt::format_to(to, FMT_COMPILE("{}"), *ratio);
}

void add_ratio(std::string& out, std::optional<double> ratio) {
  std::array<char, kNumberRoom> text{};
  out.append(text.data(), write_ratio(text.data(), ratio));
}

void add_milliseconds(std::string& out, const std::optional<std::chrono::milliseconds>& value) {
  if (value) {
    add_number(out, value->count());
  } else {
    out += "null";
  }
}

void add_split(std::string& out, const TimeSplit& split) {
  add_key(out, '{', "ratio");
  add_ratio(out, split.uptime());
  add_key(out, ',', "up_seconds");
  add_number(out, split.up.count());
  add_key(out, ',', "degraded_seconds");
  add_number(out, split.degraded.count());
  add_key(out, ',', "down_seconds");
  add_number(out, split.down.count());
  add_key(out, ',', "unknown_seconds");
  add_number(out, split.unknown.count());
  out += '}';
}

void add_incident(std::string& out, const Incident& incident) {
  add_key(out, '{', "url");
  add_json_string(out, incident.url);
  add_key(out, ',', "name");
  add_json_string(out, incident.name);
  add_key(out, ',', "start");
  add_json_time(out, incident.start);
  add_key(out, ',', "end");
  add_json_time(out, incident.end);
  add_key(out, ',', "cause");
  add_json_string(out, incident.cause);
  add_key(out, ',', "alerted");
  out += incident.alerted ? "true}" : "false}";
}

// One array per figure, a member per day from "first", oldest first.
template <typename Figure>
void add_day_column(std::string& out, std::string_view name, const std::vector<DaySplit>& days,
                    Figure figure) {
  append_in_room(out, name.size() + 8 + days.size() * kNumberRoom, [&](char* to) {
    to = write_text(write_text(write_text(to, R"(,")"), name), R"(":[)");
    for (std::size_t i = 0; i < days.size(); ++i) {
      if (i > 0) {
        *to++ = ',';
      }
      to = figure(to, days[i]);
    }
    *to++ = ']';
    return to;
  });
}

void add_days(std::string& out, const std::vector<DaySplit>& days) {
  if (days.empty()) {
    out += "null";
    return;
  }
  add_key(out, '{', "first");
  add_json_string(out, iso_day(days.front().day));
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

void add_state(std::string& out, const TargetSnapshot& target) {
  add_key(out, '{', "name");
  add_json_string(out, target.name);
  add_key(out, ',', "url");
  add_json_string(out, target.url);
  add_key(out, ',', "state");
  add_json_string(out, state_name(target.state));
  add_key(out, ',', "since");
  add_json_time(out, target.since);
  add_key(out, ',', "last_checked");
  add_json_time(out, target.last_checked);
  add_key(out, ',', "detail");
  add_json_string(out, target.detail);
  add_key(out, ',', "failures");
  add_number(out, target.failures);
}

void add_history(std::string& out, const TargetSnapshot& target) {
  add_key(out, ',', "uptime");
  add_key(out, '{', "24h");
  add_split(out, target.last_24h);
  add_key(out, ',', "7d");
  add_split(out, target.last_7d);
  add_key(out, ',', "30d");
  add_split(out, target.last_30d);
  add_key(out, ',', "90d");
  add_split(out, target.last_90d);
  out += '}';
  add_key(out, ',', "response_ms");
  add_key(out, '{', "median_24h");
  add_milliseconds(out, target.median_24h);
  add_key(out, ',', "p95_24h");
  add_milliseconds(out, target.p95_24h);
  out += '}';
  add_key(out, ',', "incidents_30d");
  add_number(out, target.incidents_30d);
  add_key(out, ',', "last_incident");
  if (target.last_incident) {
    add_incident(out, *target.last_incident);
  } else {
    out += "null";
  }
  add_key(out, ',', "days");
  add_days(out, target.days);
}

void add_target(std::string& out, const TargetSnapshot& target, bool with_history) {
  add_state(out, target);
  if (with_history) {
    add_history(out, target);
  }
  out += '}';
}

// Enough that the text is never copied as it grows: memory reserved but not
// written costs next to nothing, a copy of megabytes does not.
std::size_t reserved_bytes(const Snapshot& snapshot) {
  return std::accumulate(snapshot.targets.begin(), snapshot.targets.end(),
                         1000 + snapshot.incidents.size() * 400,
                         [](std::size_t bytes, const TargetSnapshot& target) {
                           return bytes + 1400 + target.days.size() * 56;
                         });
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
  add_key(out, '{', "made");
  add_json_time(out, snapshot.made);
  add_key(out, ',', "with_history");
  out += snapshot.with_history ? "true" : "false";
  // Whether siteward could reach the network at its last cycle: while it
  // cannot, the states are from before then.
  add_key(out, ',', "network_up");
  out += snapshot.offline_since ? "false" : "true";
  if (snapshot.offline_since) {
    add_key(out, ',', "offline_since");
    add_json_time(out, *snapshot.offline_since);
  }
  add_key(out, ',', "targets");
  out += '[';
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
    add_key(out, ',', "incidents_omitted");
    add_number(out, static_cast<std::int64_t>(snapshot.incidents_omitted));
  }
  out += "}\n";
}

}  // namespace siteward
