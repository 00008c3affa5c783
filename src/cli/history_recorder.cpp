#include "cli/history_recorder.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/log.h"

namespace siteward {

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

HistoryMetrics history_metrics(const HistoryRecorder& recorder, const MetricsSnapshot& snapshot,
                               UtcTime now) {
  HistoryMetrics metrics{.write_errors = recorder.write_errors(), .uptime = {}};
  Result<HistoryReader> reader = HistoryReader::open(recorder.where().path);
  if (!reader) {
    log::error("{}", reader.error().one_line());
    return metrics;
  }
  std::vector<std::string> urls;
  std::ranges::transform(snapshot.targets, std::back_inserter(urls),
                         [](const TargetMetrics& target) { return target.url; });
  Result<std::vector<UrlHistory>> figures = reader->urls(urls, now, HistoryDetail::splits);
  if (!figures) {
    log::error("{}", figures.error().one_line());
    return metrics;
  }
  std::set<std::pair<std::string, std::string>> seen;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    const TargetMetrics& target = snapshot.targets[i];
    if (!seen.insert({target.url, target.name}).second) {
      continue;
    }
    const UrlHistory& f = (*figures)[i];
    const std::array<std::pair<const char*, const TimeSplit*>, 3> windows = {
        {{"24h", &f.last_24h}, {"7d", &f.last_7d}, {"30d", &f.last_30d}}};
    for (const auto& [window, split] : windows) {
      if (const std::optional<double> ratio = split->uptime()) {
        metrics.uptime.push_back({target.url, target.name, window, *ratio});
      }
    }
  }
  return metrics;
}

}  // namespace siteward
