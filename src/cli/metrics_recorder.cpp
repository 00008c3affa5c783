#include "cli/metrics_recorder.h"

#include <utility>

#include "checking/cert_warning.h"
#include "targets/response_check.h"

namespace siteward {
namespace {

class CountingMail : public AlertMail {
 public:
  CountingMail(std::unique_ptr<AlertMail> real, MetricsRecorder& recorder)
      : real_(std::move(real)), recorder_(recorder) {}

  asio::awaitable<Result<void>> send(std::string_view kind, const MonitorTarget& target,
                                     const AlertConfig& alert, const CheckOutcome& outcome,
                                     UtcTime detected, std::optional<UtcTime> down_since) override {
    Result<void> sent = co_await real_->send(kind, target, alert, outcome, detected, down_since);
    recorder_.count_mail(sent.ok());
    co_return sent;
  }

  asio::awaitable<Result<void>> send_notice(std::string_view kind, const MonitorTarget& target,
                                            const AlertConfig& notice, UtcTime date) override {
    Result<void> sent = co_await real_->send_notice(kind, target, notice, date);
    recorder_.count_mail(sent.ok());
    co_return sent;
  }

  [[nodiscard]] std::vector<std::string> channels(const MonitorTarget& target) const override {
    return real_->channels(target);
  }

  // Only mail is counted; the other channels pass straight through.
  asio::awaitable<Result<void>> send_on(std::string_view channel, std::string_view kind,
                                        const MonitorTarget& target, const AlertConfig& alert,
                                        const CheckOutcome& outcome, UtcTime detected,
                                        std::optional<UtcTime> down_since) override {
    if (channel == kMailChannel) {
      co_return co_await send(kind, target, alert, outcome, detected, down_since);
    }
    co_return co_await real_->send_on(channel, kind, target, alert, outcome, detected, down_since);
  }

  asio::awaitable<Result<void>> send_notice_on(std::string_view channel, std::string_view kind,
                                               const MonitorTarget& target,
                                               const AlertConfig& notice, UtcTime date) override {
    if (channel == kMailChannel) {
      co_return co_await send_notice(kind, target, notice, date);
    }
    co_return co_await real_->send_notice_on(channel, kind, target, notice, date);
  }

  asio::awaitable<Result<void>> send_digest(const Digest& digest) override {
    Result<void> sent = co_await real_->send_digest(digest);
    recorder_.count_mail(sent.ok());
    co_return sent;
  }

 private:
  std::unique_ptr<AlertMail> real_;
  MetricsRecorder& recorder_;
};

}  // namespace

class MetricsRecorder::CountingFactory : public AlertMailFactory {
 public:
  CountingFactory(AlertMailFactory& real, MetricsRecorder& recorder)
      : real_(real), recorder_(recorder) {}

  Result<std::unique_ptr<AlertMail>> open(const Config& config, bool dry_run) override {
    Result<std::unique_ptr<AlertMail>> mail = real_.open(config, dry_run);
    if (!mail || dry_run) {
      return mail;
    }
    return std::unique_ptr<AlertMail>(
        std::make_unique<CountingMail>(std::move(mail).value(), recorder_));
  }

 private:
  AlertMailFactory& real_;
  MetricsRecorder& recorder_;
};

MetricsRecorder::MetricsRecorder(AlertMailFactory& real)
    : mail_(std::make_unique<CountingFactory>(real, *this)) {}

MetricsRecorder::~MetricsRecorder() = default;

AlertMailFactory& MetricsRecorder::mail() { return *mail_; }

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
                                   .heartbeat_failures = heartbeat_failures_};
  targets_.clear();
  return *last_complete_;
}

MetricsSnapshot MetricsRecorder::fail_cycle() {
  ++cycles_failed_;
  MetricsSnapshot snapshot;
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
  return snapshot;
}

void MetricsRecorder::count_mail(bool sent) { ++(sent ? mails_sent_ : mails_failed_); }

void MetricsRecorder::watch_heartbeat() { heartbeat_failures_ = heartbeat_failures_.value_or(0); }

void MetricsRecorder::count_heartbeat(bool sent) {
  if (heartbeat_failures_ && !sent) {
    ++*heartbeat_failures_;
  }
}

}  // namespace siteward
