/*
 * Turns a snapshot into the table of --report, the document of --json and an exit status. For the
 * table, render_report sorts the targets by state, makes one row of cells for each and lets
 * table() pad them, so the header and the rows must agree on their columns. For JSON, small
 * helpers build an ordered tree that json_text writes out in one go. An ongoing incident is
 * measured against snapshot.made, not the clock, so equal snapshots give equal text.
 */
#include "report/render.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>
#include <nlohmann/json.hpp>
#include <vector>

#include "common/text.h"

namespace siteward {
namespace {

using Row = std::vector<std::string>;

constexpr std::string_view kNothing = "\u2013";  // an en dash

// ---- Text ----

// The one escape of text for a terminal.
std::string for_terminal(std::string_view text) { return printable(text); }

// Counts characters, not bytes: the bytes of UTF-8 that continue a character have the form
// 10xxxxxx and are skipped. The en dash has three bytes but counts as one; with size() its cell
// would be padded two blanks short.
std::size_t width(std::string_view text) {
  return static_cast<std::size_t>(std::ranges::count_if(
      text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0U) != 0x80U; }));
}

// Lines up every column but the last, two blanks apart.
std::string table(const std::vector<Row>& rows) {
  // Needs at least one row, and no row longer than the first, since `widths` has one entry for
  // each cell of the first.
  std::vector<std::size_t> widths(rows.front().size(), 0);
  for (const Row& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      widths[i] = std::max(widths[i], width(row[i]));
    }
  }
  std::string out;
  for (const Row& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      out += row[i];
      if (i + 1 < row.size()) {
        // "UP" below "STATUS" gets 6 - 2 + 2 = 6 blanks. The last cell gets none, so lines do not
        // end in padding.
        out += std::string(widths[i] - width(row[i]) + 2, ' ');
      }
    }
    out += '\n';
  }
  return out;
}

// The lowest rank comes first in the table. The return after the switch serves a value outside the
// enum.
int rank(TargetState state) {
  switch (state) {
    case TargetState::down:
      return 0;
    case TargetState::failing:
      return 1;
    case TargetState::up:
      return 2;
    case TargetState::unknown:
      return 3;
  }
  return 3;
}

std::string_view state_word(TargetState state) {
  switch (state) {
    case TargetState::down:
      return "DOWN";
    case TargetState::failing:
      return "FAILING";
    case TargetState::up:
      return "UP";
    case TargetState::unknown:
      return "UNKNOWN";
  }
  return "UNKNOWN";
}

std::string to_the_second(UtcTime t) {
  return format_rfc3339(std::chrono::floor<std::chrono::seconds>(t), UtcOffset::zulu);
}

std::string millis(const std::optional<std::chrono::milliseconds>& value) {
  return value ? fmt::format("{} ms", value->count()) : std::string(kNothing);
}

// An incident without an end is measured up to `now`, the time the snapshot was made, and marked
// ongoing. One from 07:00:00 to 07:06:40 reads "2026-06-01T07:00:00Z (6 min 40 s)" and then its
// cause.
std::string last_incident(const std::optional<Incident>& incident, UtcTime now) {
  if (!incident) {
    return std::string(kNothing);
  }
  const std::string length = incident->end ? format_duration(incident->start, *incident->end)
                                           : format_duration(incident->start, now) + ", ongoing";
  return fmt::format("{} ({}) {}", to_the_second(incident->start), length,
                     for_terminal(incident->cause));
}

std::string unknown(const TimeSplit& split) {
  return split.unknown.count() > 0 ? format_duration(split.unknown) : std::string(kNothing);
}

std::string slow(const TimeSplit& split) {
  return split.degraded.count() > 0 ? format_duration(split.degraded) : std::string(kNothing);
}

// The slow column is there only when some target was slow in the last day,
// so that a table without slow time reads as it always has.
Row report_row(const TargetSnapshot& t, UtcTime now, bool with_slow) {
  // The cells must keep the order of the header in render_report, and with_slow must be the value
  // used there; otherwise figures land under the wrong heading.
  Row row = {std::string(state_word(t.state)), for_terminal(t.name), for_terminal(t.url),
             format_uptime(t.last_24h.uptime())};
  if (with_slow) {
    row.push_back(slow(t.last_24h));
  }
  row.insert(row.end(), {format_uptime(t.last_7d.uptime()), format_uptime(t.last_30d.uptime()),
                         format_uptime(t.last_90d.uptime()), unknown(t.last_30d),
                         millis(t.median_24h), millis(t.p95_24h), std::to_string(t.incidents_30d),
                         last_incident(t.last_incident, now)});
  return row;
}

// ---- JSON ----

using json = nlohmann::ordered_json;

// The one escape of text for JSON: the writer's, with bytes that are not
// UTF-8 replaced.
std::string json_text(const json& document) {
  // The default handler would throw on a byte that is not UTF-8. The `false` leaves letters beyond
  // ASCII as they are instead of writing them as escapes.
  return document.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

json time_or_null(const std::optional<UtcTime>& t) {
  return t ? json(format_rfc3339(*t, UtcOffset::zulu)) : json(nullptr);
}

// degraded_seconds is a part of up_seconds, so the four counts can add up to more than the span.
// The ratio is not rounded; null marks a span with no known time, unlike 0, which is all down.
json split_json(const TimeSplit& split) {
  const std::optional<double> ratio = split.uptime();
  return {{"ratio", ratio ? json(*ratio) : json(nullptr)},
          {"up_seconds", split.up.count()},
          {"degraded_seconds", split.degraded.count()},
          {"down_seconds", split.down.count()},
          {"unknown_seconds", split.unknown.count()}};
}

json incident_json(const Incident& incident) {
  return {{"url", incident.url},
          {"name", incident.name},
          {"start", format_rfc3339(incident.start, UtcOffset::zulu)},
          {"end", time_or_null(incident.end)},
          {"cause", incident.cause},
          {"alerted", incident.alerted}};
}

json millis_json(const std::optional<std::chrono::milliseconds>& value) {
  return value ? json(value->count()) : json(nullptr);
}

json target_json(const TargetSnapshot& t, bool with_history) {
  json out = {{"name", t.name},
              {"url", t.url},
              {"state", state_name(t.state)},
              {"since", time_or_null(t.since)},
              {"last_checked", time_or_null(t.last_checked)},
              {"detail", t.detail},
              {"failures", t.failures}};
  // Without a history these members are left out rather than written as zeros, which would read as
  // measured.
  if (!with_history) {
    return out;
  }
  out["uptime"] = {{"24h", split_json(t.last_24h)},
                   {"7d", split_json(t.last_7d)},
                   {"30d", split_json(t.last_30d)},
                   {"90d", split_json(t.last_90d)}};
  out["response_ms"] = {{"median_24h", millis_json(t.median_24h)},
                        {"p95_24h", millis_json(t.p95_24h)}};
  out["incidents_30d"] = t.incidents_30d;
  out["last_incident"] = t.last_incident ? incident_json(*t.last_incident) : json(nullptr);
  return out;
}

// The counts of the table are whole; only the list of --json is cut.
std::string omitted_line(const Snapshot& snapshot) {
  if (snapshot.incidents_omitted == 0) {
    return {};
  }
  return fmt::format(
      "Of the {} incidents of the last 30 days, --json lists the {} most recent; {} are only "
      "counted.\n",
      snapshot.incidents.size() + snapshot.incidents_omitted, snapshot.incidents.size(),
      snapshot.incidents_omitted);
}

}  // namespace

std::string format_uptime(std::optional<double> ratio) {
  if (!ratio) {
    return std::string(kNothing);
  }
  constexpr double kHundredths = 10'000;
  // 0.99999 gives 9999.9, floored to 9999 and printed as 99.99%. The floor comes before the
  // format, which would round it up to 100.00%.
  const double floored = std::floor(*ratio * kHundredths) / 100;
  if (floored >= 100) {
    return "100%";
  }
  return fmt::format("{:.2f}%", floored);
}

std::string render_report(const Snapshot& snapshot) {
  std::vector<const TargetSnapshot*> order;
  std::ranges::transform(snapshot.targets, std::back_inserter(order),
                         [](const TargetSnapshot& t) { return &t; });
  // The stable sort keeps the file order within a state. Pointers are sorted, so no target is
  // copied; they hold as long as `snapshot` does.
  std::ranges::stable_sort(order, [](const TargetSnapshot* a, const TargetSnapshot* b) {
    return rank(a->state) < rank(b->state);
  });
  // One slow target gives the whole table the column; those without slow time show a dash in it.
  const bool with_slow = std::ranges::any_of(
      snapshot.targets, [](const TargetSnapshot& t) { return t.last_24h.degraded.count() > 0; });
  Row header = {"STATUS", "NAME", "URL", "24H"};
  if (with_slow) {
    header.emplace_back("SLOW 24H");
  }
  header.insert(header.end(), {"7D", "30D", "90D", "UNKNOWN 30D", "MEDIAN 24H", "P95 24H",
                               "INCIDENTS 30D", "LAST INCIDENT"});
  std::vector<Row> rows = {std::move(header)};
  std::ranges::transform(order, std::back_inserter(rows), [&](const TargetSnapshot* t) {
    return report_row(*t, snapshot.made, with_slow);
  });
  return table(rows) + omitted_line(snapshot);
}

std::string render_json(const Snapshot& snapshot) {
  json targets = json::array();
  std::ranges::transform(
      snapshot.targets, std::back_inserter(targets),
      [&](const TargetSnapshot& t) { return target_json(t, snapshot.with_history); });
  // network_up is derived from offline_since, so the two cannot disagree. The time itself is added
  // only while offline.
  json document = {{"made", format_rfc3339(snapshot.made, UtcOffset::zulu)},
                   {"with_history", snapshot.with_history},
                   {"network_up", !snapshot.offline_since}};
  if (snapshot.offline_since) {
    document["offline_since"] = format_rfc3339(*snapshot.offline_since, UtcOffset::zulu);
  }
  document["targets"] = std::move(targets);
  if (snapshot.with_history) {
    json incidents = json::array();
    std::ranges::transform(snapshot.incidents, std::back_inserter(incidents), incident_json);
    document["incidents"] = std::move(incidents);
    document["incidents_omitted"] = snapshot.incidents_omitted;
  }
  return json_text(document);
}

// A failing target still counts as up, and an unknown one is no outage, so both give 0.
int exit_status_of(const Snapshot& snapshot) {
  return std::ranges::any_of(snapshot.targets,
                             [](const TargetSnapshot& t) { return t.state == TargetState::down; })
             ? 1
             : 0;
}

}  // namespace siteward
