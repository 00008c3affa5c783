/*
 * Gathers the figures of the metrics file while cycles run. A cycle goes from begin_cycle through
 * network_checked and recorded to end_cycle, which builds and keeps a snapshot, or to fail_cycle,
 * which reports the last kept one with fresh counters. Alerts are counted by wrapping each channel
 * that the real factory opens, so senders need not know of it. Targets last for one cycle;
 * counters and times of change last as long as the recorder.
 */
#include "cli/metrics_recorder.h"

#include <utility>

#include "alerts/mail_channel.h"
#include "checking/cert_warning.h"
#include "targets/response_check.h"

namespace siteward {
namespace {

// Counts what one channel sends and fails, then passes it on. A mail (a
// single alert or a digest) counts once in the mail series.
class CountingChannel : public Channel {
 public:
  CountingChannel(std::unique_ptr<Channel> real, MetricsRecorder& recorder)
      : real_(std::move(real)), recorder_(recorder) {}

  [[nodiscard]] std::string_view name() const override { return real_->name(); }
  [[nodiscard]] bool serves(const MonitorTarget& target) const override {
    return real_->serves(target);
  }
  [[nodiscard]] bool takes_batches() const override { return real_->takes_batches(); }

  // The result is passed on unchanged, so counting does not affect how a failure is handled. A
  // digest of three notices adds one to the mail count but three to the alerts of its channel.
  asio::awaitable<Result<void>> send(std::span<const Notice> notices, UtcTime date) override {
    Result<void> sent = co_await real_->send(notices, date);
    if (real_->name() == kMailChannel) {
      recorder_.count_mail(sent.ok());
    }
    recorder_.count_alerts(real_->name(), notices.size(), sent.ok());
    co_return sent;
  }

 private:
  std::unique_ptr<Channel> real_;
  MetricsRecorder& recorder_;
};

}  // namespace

class MetricsRecorder::CountingFactory : public ChannelFactory {
 public:
  CountingFactory(ChannelFactory& real, MetricsRecorder& recorder)
      : real_(real), recorder_(recorder) {}

  // A failed open and a dry run go back unwrapped, so neither adds to the counts. Otherwise each
  // channel is moved into its wrapper, which takes the same place in the list. The wrappers refer
  // to the recorder, which must outlive them.
  Result<Channels> open(const Config& config, bool dry_run) override {
    Result<Channels> channels = real_.open(config, dry_run);
    if (!channels || dry_run) {
      return channels;
    }
    for (std::unique_ptr<Channel>& channel : *channels) {
      recorder_.count_alerts(channel->name(), 0, true);  // shown from its first cycle on
      channel = std::make_unique<CountingChannel>(std::move(channel), recorder_);
    }
    return channels;
  }

 private:
  ChannelFactory& real_;
  MetricsRecorder& recorder_;
};

// The factory only stores the reference to this object, which is still being built here.
MetricsRecorder::MetricsRecorder(ChannelFactory& real)
    : mail_(std::make_unique<CountingFactory>(real, *this)) {}

MetricsRecorder::~MetricsRecorder() = default;

ChannelFactory& MetricsRecorder::channels() { return *mail_; }

// Also drops the targets that a failed cycle left behind, as fail_cycle does not clear them.
void MetricsRecorder::begin_cycle() {
  targets_.clear();
  network_up_.reset();
}

void MetricsRecorder::network_checked(bool up) { network_up_ = up; }

void MetricsRecorder::recorded(const TargetResult& result) {
  targets_.push_back(TargetMetrics{.name = result.target.name,
                                   .url = result.target.url,
                                   .online = result.outcome.online,
                                   .probe_time = result.probe_time,
                                   .last_change = std::nullopt,
                                   .certificate_expiry = std::nullopt,
                                   .slow = std::nullopt,
                                   .key = record_key(result.target.url, result.target.check),
                                   .check = response_check_text(result.target.check)});
  // Three states: empty means the target has no limit, false that it kept to its limit, true that
  // it was slow.
  if (result.target.check.slow) {
    targets_.back().slow = result.outcome.slow.has_value();
  }
  if (const auto soonest = soonest_expiring(result.outcome.certificates)) {
    targets_.back().certificate_expiry = soonest->not_after;
  }
  if (result.down_since) {
    targets_.back().last_change = result.down_since;  // known from the state file
  } else if (result.changed) {
    targets_.back().last_change = result.checked;
  }
}

MetricsSnapshot MetricsRecorder::end_cycle(std::chrono::nanoseconds cycle_time, UtcTime now) {
  for (TargetMetrics& target : targets_) {
    // A time known from this cycle is remembered, and a target without one gets the remembered
    // time. After a change at 10:05, a 10:06 cycle that brings no time still reports 10:05. With
    // nothing remembered the field stays empty.
    if (target.last_change) {
      changed_.insert_or_assign(target.url, *target.last_change);
    } else if (const auto it = changed_.find(target.url); it != changed_.end()) {
      target.last_change = it->second;
    }
  }
  last_complete_ = MetricsSnapshot{.targets = std::move(targets_),
                                   .labels = {},
                                   .cycle_time = cycle_time,
                                   .completed_at = now,
                                   .mails_sent = mails_sent_,
                                   .mails_failed = mails_failed_,
                                   .last_cycle_failed = false,
                                   .cycles_failed = cycles_failed_,
                                   .history = std::nullopt,
                                   .network_up = network_up_,
                                   .heartbeat_failures = heartbeat_failures_,
                                   .channels = channel_counts_};
  // A moved-from vector has no specified content, so it is emptied explicitly.
  targets_.clear();
  return *last_complete_;
}

MetricsSnapshot MetricsRecorder::fail_cycle() {
  ++cycles_failed_;
  MetricsSnapshot snapshot;
  // Targets, cycle time and completion time stay those of the last complete cycle. Before there is
  // one, the targets recorded so far are all there is to show.
  if (last_complete_) {
    snapshot = *last_complete_;
  } else {
    snapshot.targets = targets_;
    snapshot.network_up = network_up_;
  }
  snapshot.mails_sent = mails_sent_;
  snapshot.mails_failed = mails_failed_;
  snapshot.last_cycle_failed = true;
  snapshot.cycles_failed = cycles_failed_;
  snapshot.heartbeat_failures = heartbeat_failures_;
  snapshot.channels = channel_counts_;
  return snapshot;
}

void MetricsRecorder::count_mail(bool sent) { ++(sent ? mails_sent_ : mails_failed_); }

void MetricsRecorder::count_alerts(std::string_view channel, std::size_t alerts, bool sent) {
  // A new channel starts with both counts at zero, so a call with 0 alerts creates its entry
  // without counting anything.
  const auto [at, added] = channel_counts_.try_emplace(std::string(channel));
  (sent ? at->second.sent : at->second.failed) += alerts;
}

// Turns an empty count into 0 and keeps one that has begun, so a second call loses nothing. Until
// then count_heartbeat has no effect and snapshots carry no heartbeat figure.
void MetricsRecorder::watch_heartbeat() { heartbeat_failures_ = heartbeat_failures_.value_or(0); }

void MetricsRecorder::count_heartbeat(bool sent) {
  if (heartbeat_failures_ && !sent) {
    ++*heartbeat_failures_;
  }
}

}  // namespace siteward
