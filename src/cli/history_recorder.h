#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "checking/cycle.h"
#include "history/history.h"
#include "state/metrics.h"

namespace siteward {

// Writes each cycle's checks to the history. A history that cannot be
// written (busy, full disk, not a database, a newer schema) is logged at
// ERROR and counted; the cycle, its state file and its alerts go on as if
// there were no history.
class HistoryRecorder : public HistorySink {
 public:
  explicit HistoryRecorder(HistoryWrite where) : where_(std::move(where)) {}

  void write(std::span<const CheckRecord> checks) override;

  [[nodiscard]] std::uint64_t write_errors() const { return write_errors_; }
  [[nodiscard]] const HistoryWrite& where() const { return where_; }

 private:
  HistoryWrite where_;
  std::optional<HistoryWriter> writer_;  // opened again after a failure
  std::uint64_t write_errors_ = 0;
};

// The uptime series of the metrics file for the targets of `snapshot`, read
// from the history at `now`, none where nothing is known; and since when
// the history holds each of them down. A history that cannot be read gives
// neither, and is logged.
[[nodiscard]] HistoryMetrics history_metrics(const HistoryRecorder& recorder,
                                             const MetricsSnapshot& snapshot, UtcTime now);

}  // namespace siteward
