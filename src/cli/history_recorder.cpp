/*
 * Writes the checks of each cycle to the history and reads uptime and down times back from it for
 * the metrics. Neither direction returns an error: a failed write is logged and counted, a failed
 * read is logged and leaves the figures empty. The two sides share the recorder's path and its
 * error count, while the reader is opened separately from the writer. A cycle's checks have to be
 * written before the metrics are read if they are to show in them.
 */
#include "cli/history_recorder.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/log.h"

namespace siteward {

// The writer is opened at the first call and kept. A failed open and a failed write end in the
// same branch, so a call adds at most one error, and its checks are not kept for a later try.
void HistoryRecorder::write(std::span<const CheckRecord> checks) {
  Result<void> written;
  if (!writer_) {
    Result<HistoryWriter> opened = HistoryWriter::open(where_);
    if (opened) {
      writer_.emplace(std::move(opened).value());
    } else {
      written = std::move(opened).error();
    }
  }
  if (writer_) {
    written = writer_->write(checks);
  }
  if (!written) {
    writer_.reset();  // a file replaced or mended is found by the next cycle
    ++write_errors_;
    log::error("{}; this cycle goes on without it", written.error().one_line());
  }
}

namespace {

// The URLs and names that entries of different records share, whose series
// must then tell the records apart.
std::set<std::pair<std::string_view, std::string_view>> shared_series(
    std::span<const TargetMetrics> targets) {
  // Holds the first key seen for each URL and name. A later entry with another key marks the pair
  // as shared; a repeat of the same key does not. The views point into the targets, which must
  // outlive the result.
  std::map<std::pair<std::string_view, std::string_view>, std::string_view> key_of;
  std::set<std::pair<std::string_view, std::string_view>> shared;
  for (const TargetMetrics& target : targets) {
    const auto [it, first] = key_of.try_emplace({target.url, target.name}, target.key);
    if (!first && it->second != target.key) {
      shared.insert(it->first);
    }
  }
  return shared;
}

}  // namespace

HistoryMetrics history_metrics(const HistoryRecorder& recorder, const MetricsSnapshot& snapshot,
                               UtcTime now) {
  HistoryMetrics metrics{.write_errors = recorder.write_errors(), .uptime = {}, .down_since = {}};
  Result<HistoryReader> reader = HistoryReader::open(recorder.where().path);
  if (!reader) {
    log::error("{}", reader.error().one_line());
    return metrics;
  }
  std::vector<std::string> records;
  std::ranges::transform(snapshot.targets, std::back_inserter(records),
                         [](const TargetMetrics& target) { return target.key; });
  // The figures are read by the index of their target below, so they must come back in the order
  // and number of the records.
  Result<std::vector<UrlHistory>> figures = reader->urls(records, now, HistoryDetail::splits);
  if (!figures) {
    log::error("{}", figures.error().one_line());
    return metrics;
  }
  const auto shared = shared_series(snapshot.targets);
  std::set<std::tuple<std::string_view, std::string_view, std::string_view>> seen;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const TargetMetrics& target = snapshot.targets[i];
    // Entries alike in URL, name and key would give the same series twice, so only the first is
    // used.
    if (!seen.insert({target.url, target.name, target.key}).second) {
      continue;
    }
    // A plain entry's series stays as it was.
    const std::string check =
        shared.contains({target.url, target.name}) ? target.check : std::string();
    const UrlHistory& f = (*figures)[i];
    if (f.down_since) {
      metrics.down_since.emplace(target.key, *f.down_since);
    }
    const std::array<std::pair<const char*, const TimeSplit*>, 3> windows = {
        {{"24h", &f.last_24h}, {"7d", &f.last_7d}, {"30d", &f.last_30d}}};
    for (const auto& [window, split] : windows) {
      // A window without a ratio gets no sample, as a 0 would read as down throughout.
      if (const std::optional<double> ratio = split->uptime()) {
        metrics.uptime.push_back({target.url, target.name, window, *ratio, check});
      }
    }
  }
  return metrics;
}

}  // namespace siteward
