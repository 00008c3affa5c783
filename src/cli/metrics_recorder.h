#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "checking/cycle.h"
#include "state/metrics.h"

namespace siteward {

// Gathers what the metrics file shows: each target's result as the cycle
// records it, the alert mails sent and failed since the program started, and
// when each target last changed between up and down, as far as this process
// has seen it. It only counts: writing the file is the caller's business.
class MetricsRecorder : public CycleObserver {
 public:
  // Channels opened through channels() are counted, then passed on to
  // `real`'s.
  explicit MetricsRecorder(ChannelFactory& real);
  ~MetricsRecorder() override;
  MetricsRecorder(const MetricsRecorder&) = delete;
  MetricsRecorder& operator=(const MetricsRecorder&) = delete;

  // The factory a cycle must use for its alerts to be counted. A dry run
  // sends nothing and is not counted.
  [[nodiscard]] ChannelFactory& channels();

  // Forgets the results of a cycle that did not reach its end.
  void begin_cycle();
  void recorded(const TargetResult& result) override;
  void network_checked(bool up) override;
  // The metrics of the cycle that has just reached its end. Its changes count
  // from now on; those of a failed cycle are found again by the next one.
  [[nodiscard]] MetricsSnapshot end_cycle(std::chrono::nanoseconds cycle_time, UtcTime now);
  // The metrics after a cycle that ended in an error: the figures of the
  // last complete cycle (before any: what this one recorded before it
  // stopped), with the failure and the counters as they are now.
  [[nodiscard]] MetricsSnapshot fail_cycle();

  void count_mail(bool sent);
  // `alerts` notices that `channel` sent, or failed, in one send.
  void count_alerts(std::string_view channel, std::size_t alerts, bool sent);
  // Heartbeats are counted, and shown, only once this is called.
  void watch_heartbeat();
  void count_heartbeat(bool sent);

 private:
  class CountingFactory;
  std::unique_ptr<CountingFactory> mail_;
  std::vector<TargetMetrics> targets_;
  std::map<std::string, UtcTime> changed_;  // by URL, since the program started
  std::uint64_t mails_sent_ = 0;
  std::uint64_t mails_failed_ = 0;
  std::map<std::string, ChannelCounts, std::less<>> channel_counts_;
  std::uint64_t cycles_failed_ = 0;
  std::optional<MetricsSnapshot> last_complete_;
  std::optional<bool> network_up_;  // of the current cycle, with references
  std::optional<std::uint64_t> heartbeat_failures_;
};

}  // namespace siteward
