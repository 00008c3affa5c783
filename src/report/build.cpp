/*
 * Joins three sources into one Snapshot: the target file, the state file and, where one is
 * configured, the history database. build_snapshot opens them in that order and returns the first
 * error. from_state then makes one row per record key from the state file, and add_history fills
 * in the figures for the same row. The two passes are tied together by position, so the list of
 * keys and the list of rows must grow in step.
 */
#include "report/build.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "common/file.h"
#include "common/text.h"
#include "history/history.h"
#include "state/state_file.h"
#include "targets/config.h"
#include "targets/response_check.h"

namespace siteward {
namespace {

Result<StateFile> read_state(const std::filesystem::path& path) {
  auto text = read_state_text(path);
  if (!text) {
    return std::move(text).error();
  }
  // A missing, empty or blank state file is no error: it reads as a default StateFile, which
  // parse_state would not be asked to make from empty text.
  if (!*text || trim(**text).empty()) {
    return StateFile{};
  }
  auto state = parse_state(**text);
  if (!state) {
    return std::move(state).error().context(fmt::format("failed to parse {}", path.string()));
  }
  return state;
}

TargetSnapshot from_state(const MonitorTarget& target, const StateFile& state) {
  TargetSnapshot out;
  out.name = target.name.empty() ? target.url : target.name;
  out.url = target.url;
  // The key takes in the check as well as the URL, as in build_snapshot. A target without a record
  // returns early, with only its name and URL set and the rest at the defaults.
  const auto found = state.urls.find(record_key(target.url, target.check));
  if (found == state.urls.end()) {
    return out;
  }
  const UrlState& record = found->second;
  out.last_checked = record.last_checked;
  out.detail = record.last_detail;
  // Failures count only while the record is still online: online with 2 failures is failing,
  // online with none recorded is up, and an offline record shows 0 and is down.
  out.failures = record.online ? record.failures.value_or(0) : 0;
  if (!record.online) {
    out.state = TargetState::down;
  } else {
    out.state = out.failures > 0 ? TargetState::failing : TargetState::up;
  }
  // A failing target gets the record's start too, not just a down one; for an up target it stays
  // unset whatever the record holds.
  if (out.state != TargetState::up) {
    out.since = record.down_since;
  }
  return out;
}

// Takes the figures by value so that the large vectors can be moved out of them. Expects
// from_state to have set the name, URL, state and start already, since all four are read here.
void add_history(TargetSnapshot& target, UrlHistory figures, std::vector<Incident>& recent) {
  target.last_24h = figures.last_24h;
  target.last_7d = figures.last_7d;
  target.last_30d = figures.last_30d;
  target.last_90d = figures.last_90d;
  target.median_24h = figures.median_24h;
  target.p95_24h = figures.p95_24h;
  target.days = std::move(figures.days);
  target.responses_24h = std::move(figures.responses_24h);
  target.slow = figures.last_slow;
  // Without --confirm-cycles or --remind-every the state file keeps no start
  // of an outage; the history's open incident has it.
  if (target.state == TargetState::down && !target.since) {
    target.since = figures.down_since;
  }
  // The history lists the incidents of the last 30 days, by the record's
  // key, which shows the URL and the check.
  target.incidents_30d = figures.incidents_30d;
  for (Incident& incident : figures.incidents) {
    incident.url = target.url;
    incident.name = target.name;
    recent.push_back(incident);
  }
  // Held apart from the list above, so it needs its own URL and name.
  target.last_incident = std::move(figures.last_incident);
  if (target.last_incident) {
    target.last_incident->url = target.url;
    target.last_incident->name = target.name;
  }
}

}  // namespace

Result<Snapshot> build_snapshot(const SnapshotSources& sources, UtcTime now) {
  Result<std::vector<MonitorTarget>> targets = load_targets(sources.config);
  if (!targets) {
    return std::move(targets).error();
  }
  Result<StateFile> state = read_state(sources.state);
  if (!state) {
    return std::move(state).error();
  }
  // Stays empty when no history is configured; that alone decides with_history and whether figures
  // are read below.
  std::optional<HistoryReader> reader;
  if (sources.history) {
    Result<HistoryReader> opened = HistoryReader::open(*sources.history);
    if (!opened) {
      return std::move(opened).error();
    }
    reader.emplace(std::move(opened).value());
  }
  Snapshot snapshot{.made = now,
                    .with_history = reader.has_value(),
                    .targets = {},
                    .incidents = {},
                    .incidents_omitted = 0,
                    .offline_since = state->cycles ? state->cycles->offline_since : std::nullopt};
  // One row per record: a URL listed twice once, unless its entries judge it
  // differently. The history, like the state, keeps each record apart.
  std::set<std::string> seen;
  // Parallel to snapshot.targets: records[i] is the key of targets[i]. Both are appended in the
  // same branch, and the history loop relies on it.
  std::vector<std::string> records;
  for (const MonitorTarget& target : *targets) {
    std::string key = record_key(target.url, target.check);
    // The set keeps its own copy of the key, so the key can be moved into records afterwards.
    // Entries with keys A, B, A give two rows, and the first A supplies the name.
    if (seen.insert(key).second) {
      snapshot.targets.push_back(from_state(target, *state));
      records.push_back(std::move(key));
    }
  }
  if (reader) {
    Result<std::vector<UrlHistory>> figures = reader->urls(records, now);
    if (!figures) {
      return std::move(figures).error().context(
          fmt::format("cannot read the history {}", sources.history->string()));
    }
    std::uint64_t counted = 0;
    for (std::size_t i = 0; i < records.size(); ++i) {
      // Must come before the next statement, which moves the element away.
      counted += (*figures)[i].incidents_30d;
      add_history(snapshot.targets[i], std::move((*figures)[i]), snapshot.incidents);
    }
    // Incidents that were counted but not listed: 12 counted and 10 listed leaves 2. The min keeps
    // the unsigned subtraction from wrapping if more are listed than counted.
    snapshot.incidents_omitted =
        counted - std::min<std::uint64_t>(counted, snapshot.incidents.size());
  }
  // Newest first across all targets; incidents with the same start stay in target order.
  std::ranges::stable_sort(snapshot.incidents,
                           [](const Incident& a, const Incident& b) { return a.start > b.start; });
  return snapshot;
}

}  // namespace siteward
