// A cycle is two stages: probing, which only produces outcomes, and the
// ordered commit, which takes them in target-file order and, for each, logs
// the result, decides (decision.h), sends the alert due and records the new
// state. Everything the commit changes lives in memory until the single save
// at the end. Certificate warnings (cert_warning.h) are decided beside the
// up/down decision, never inside it, and go out after its alert.
//
// When the commit stops early (a mail that cannot be sent, a local resource
// that ran out, a shutdown) the records committed before that point are
// still saved: their alerts went out, and must be neither sent again nor
// forgotten. The target that stopped it and those after it keep their old
// records, so their changes are found, and mailed, again next cycle.
#include "checking/cycle.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "checking/cert_warning.h"
#include "common/log.h"
#include "state/state_file.h"

namespace siteward {
namespace {

void log_up(const MonitorTarget& target, const CheckOutcome& outcome, const Decision& decision) {
  if (decision.alert == AlertKind::online && decision.down_since) {
    log::info("UP   {} ({}) [down for {}]", target.url, outcome.detail,
              format_duration(*decision.down_since, decision.record.last_checked));
  } else {
    log::info("UP   {} ({})", target.url, outcome.detail);
  }
  if (decision.recovered_failures > 0) {
    log::info("{} recovered after {} unconfirmed down cycle{}; no alert sent", target.url,
              decision.recovered_failures, decision.recovered_failures == 1 ? "" : "s");
  }
}

void log_down(const MonitorTarget& target, const CheckOutcome& outcome, const Decision& decision,
              const AlertPolicy& policy) {
  const std::uint32_t failures = decision.record.failures.value_or(0);
  if (decision.record.online && policy.windowed()) {
    log::warn("DOWN {} ({}) [{} of {} in the last {} cycles]", target.url, outcome.detail, failures,
              policy.confirm_cycles, policy.confirm_window);
  } else if (decision.record.online) {  // counted, not yet confirmed
    log::warn("DOWN {} ({}) [{} of {}, not alerted yet]", target.url, outcome.detail, failures,
              policy.confirm_cycles);
  } else {
    log::warn("DOWN {} ({})", target.url, outcome.detail);
  }
  if (!outcome.cause.empty()) {
    log::warn("  {}", outcome.cause);
  }
}

// The target's mail for `kind`; none when it has no online alert. A reminder
// is the down alert again, its subject saying so.
std::optional<AlertConfig> alert_for(const MonitorTarget& target, AlertKind kind) {
  switch (kind) {
    case AlertKind::down:
      return target.down_alert;
    case AlertKind::reminder: {
      AlertConfig reminder = target.down_alert;
      reminder.subject = "Still down: " + reminder.subject;
      return reminder;
    }
    case AlertKind::online:
      return target.online_alert;
  }
  return std::nullopt;
}

// The certificate that expires first among those a probe saw.
std::optional<PeerCertificate> soonest_expiring(const std::vector<PeerCertificate>& seen) {
  const auto first = std::ranges::min_element(
      seen,
      [](const PeerCertificate& a, const PeerCertificate& b) { return a.not_after < b.not_after; });
  return first == seen.end() ? std::nullopt : std::optional(*first);
}

// A probe that failed because this machine ran out of something is no
// verdict on the target.
Error local_failure(const MonitorTarget& target, const CheckOutcome& outcome) {
  return Error(outcome.local_failure)
      .context(fmt::format("cannot check {}: siteward itself ran out of a resource", target.url));
}

std::optional<AlertKind> alert_kind_named(std::string_view name) {
  constexpr std::array kinds{AlertKind::down, AlertKind::online, AlertKind::reminder};
  const auto* found =
      std::ranges::find_if(kinds, [name](AlertKind kind) { return alert_kind_name(kind) == name; });
  return found == kinds.end() ? std::nullopt : std::optional<AlertKind>{*found};
}

// Each channel that failed while another took the alert.
void log_owed(const std::vector<Error>& errors) {
  for (const Error& error : errors) {
    log::error("{} (tried again next cycle)", error.one_line());
  }
}

// A channel that never comes back must not grow the record without end:
// the oldest owed alerts give way.
constexpr std::size_t kMostOwed = 16;

std::vector<OwedAlert> keep_latest(const MonitorTarget& target, std::vector<OwedAlert> owed) {
  if (owed.size() > kMostOwed) {
    const std::size_t dropped = owed.size() - kMostOwed;
    log::error("{} owes more than {} alerts; the oldest {} will not be sent again", target.url,
               kMostOwed, dropped);
    owed.erase(owed.begin(), owed.begin() + static_cast<std::ptrdiff_t>(dropped));
  }
  return owed;
}

// The ordered commit of one cycle's outcomes into its state.
class Commit : public OutcomeSink {
 public:
  Commit(const CycleOptions& options, const CyclePorts& ports, AlertMail& mail, StateFile& state)
      : options_(options),
        clock_(ports.clock),
        observer_(ports.observer),
        mail_(mail),
        state_(state),
        stop_(ports.stop) {}

  [[nodiscard]] bool committed_any() const { return !recorded_.empty(); }

  // An error (a mail that could not be sent, a probe that failed for lack
  // of a local resource, a shutdown) ends the cycle; this target is then
  // recorded only when its up/down alert already went out.
  asio::awaitable<Result<void>> take(const MonitorTarget& target, const CheckOutcome& outcome,
                                     std::chrono::nanoseconds probe_time) override {
    if (stop_ != nullptr && *stop_) {
      co_return Error("shutdown requested");
    }
    if (!outcome.local_failure.empty()) {
      co_return local_failure(target, outcome);
    }
    const auto found = state_.urls.find(target.url);
    const UrlState* previous = found == state_.urls.end() ? nullptr : &found->second;
    const bool repeat = recorded_.contains(target.url);
    const std::optional<CertWarned> cert_before =
        previous != nullptr ? previous->cert_warned : std::nullopt;
    std::vector<OwedAlert> owed = previous != nullptr ? previous->owed : std::vector<OwedAlert>{};
    Decision decision = decide(previous, outcome, options_.policy, clock_.now(), repeat);
    const bool changed = (previous == nullptr || previous->online) != decision.record.online;
    if (outcome.online) {
      log_up(target, outcome, decision);
    } else {
      log_down(target, outcome, decision, options_.policy);
    }
    stalled_.clear();
    if (!repeat && !owed.empty()) {  // a repeated URL's owed alerts were paid by its first entry
      std::vector<OwedAlert> unpaid = co_await pay_owed(target, owed);
      owed = std::move(unpaid);
    }
    if (decision.alert) {
      Result<void> sent = co_await announce(*decision.alert, target, outcome, decision);
      if (!sent) {
        co_return sent;
      }
      if (decision.record.last_alert && detected_) {
        decision.record.last_alert = detected_;  // when the mail said it was detected
      }
      if (newly_owed_) {
        owed.push_back(std::move(*newly_owed_));
        newly_owed_.reset();
      }
    }
    decision.record.owed = keep_latest(target, std::move(owed));
    Result<void> warned = co_await warn_certificate(target, outcome, cert_before, decision.record);
    if (!warned) {
      decision.record.cert_warned = cert_before;  // the warning is tried again next cycle
    }
    if (mailed_) {
      decision.record.last_checked = clock_.now();  // after this target's mail went out
      mailed_ = false;
    }
    record(target, outcome, probe_time, changed, std::move(decision.record));
    co_return warned;
  }

 private:
  asio::awaitable<Result<void>> announce(AlertKind kind, const MonitorTarget& target,
                                         const CheckOutcome& outcome, const Decision& decision) {
    detected_.reset();
    const std::optional<AlertConfig> alert = alert_for(target, kind);
    if (!alert) {
      log::info("no online alert configured for {}; state changed back to up", target.url);
      co_return Result<void>{};
    }
    const UtcTime detected = clock_.now();
    detected_ = detected;
    const std::optional<UtcTime> down_since = decision.down_since;
    const std::vector<std::string> channels = mail_.channels(target);
    std::vector<std::string> failed;
    std::vector<Error> errors;
    for (const std::string& channel : channels) {
      if (stalled_.contains(channel)) {
        // An older alert is still owed here: this one queues behind it.
        failed.push_back(channel);
        continue;
      }
      Result<void> sent = co_await mail_.send_on(channel, alert_kind_name(kind), target, *alert,
                                                 outcome, detected, down_since);
      if (!sent) {
        failed.push_back(channel);
        errors.push_back(std::move(sent).error());
      }
    }
    if (failed.size() == channels.size()) {  // nothing went out: as a failed mail always did
      Error nothing_sent =
          errors.empty() ? Error(stalled_.at(channels.front())) : std::move(errors.front());
      co_return nothing_sent;
    }
    mailed_ = true;
    if (!failed.empty()) {
      log_owed(errors);
      newly_owed_ = OwedAlert{std::string(alert_kind_name(kind)), std::move(failed), detected,
                              outcome.detail, down_since};
    }
    co_return Result<void>{};
  }

  // Sends each owed alert again, oldest first, on the channels that still
  // owe it and are still set up; what fails again stays owed. A channel that
  // fails is not tried again for this target this cycle, so it keeps the
  // alerts' order and a dead webhook costs one time limit, not one per
  // alert. An alert the target no longer defines (an online alert taken out
  // of the file) is owed no more.
  asio::awaitable<std::vector<OwedAlert>> pay_owed(const MonitorTarget& target,
                                                   const std::vector<OwedAlert>& owed) {
    const std::vector<std::string> set_up = mail_.channels(target);
    std::vector<OwedAlert> unpaid;
    for (const OwedAlert& due : owed) {
      const std::optional<AlertKind> kind = alert_kind_named(due.kind);
      const std::optional<AlertConfig> alert =
          kind ? alert_for(target, *kind) : std::optional<AlertConfig>{};
      if (!alert) {
        continue;
      }
      const CheckOutcome outcome{*kind == AlertKind::online, due.detail};
      OwedAlert left{due.kind, {}, due.detected, due.detail, due.down_since};
      for (const std::string& channel : due.channels) {
        if (std::ranges::find(set_up, channel) == set_up.end()) {
          continue;
        }
        if (stalled_.contains(channel)) {
          left.channels.push_back(channel);
          continue;
        }
        log::info("sending the {} alert for {} again on {}", due.kind, target.url, channel);
        Result<void> sent = co_await mail_.send_on(channel, due.kind, target, *alert, outcome,
                                                   due.detected, due.down_since);
        if (sent) {
          mailed_ = true;
        } else {
          log::error("{} (tried again next cycle)", sent.error().one_line());
          stalled_.emplace(channel, sent.error().one_line());
          left.channels.push_back(channel);
        }
      }
      if (!left.channels.empty()) {
        unpaid.push_back(std::move(left));
      }
    }
    co_return unpaid;
  }

  void record(const MonitorTarget& target, const CheckOutcome& outcome,
              std::chrono::nanoseconds probe_time, bool changed, UrlState state) {
    const UtcTime checked = state.last_checked;
    const std::optional<UtcTime> down_since = state.online ? std::nullopt : state.down_since;
    state_.urls.insert_or_assign(target.url, std::move(state));
    recorded_.insert(target.url);
    if (observer_ != nullptr) {
      observer_->recorded({target, outcome, probe_time, changed, checked, down_since});
    }
  }

  // Logs each certificate of `outcome` (one per https hop) that expires
  // soon, once per host in a cycle; mails the warning due for the one that
  // expires first, once per host, stage and recipients in a cycle; and keeps
  // in `record` what was warned.
  asio::awaitable<Result<void>> warn_certificate(const MonitorTarget& target,
                                                 const CheckOutcome& outcome,
                                                 const std::optional<CertWarned>& before,
                                                 UrlState& record) {
    const UtcTime now = record.last_checked;
    for (const PeerCertificate& seen : outcome.certificates) {
      if (expires_within(seen, options_.cert_warn_days, now) &&
          logged_hosts_.insert(certificate_host(seen)).second) {
        log::warn("{}", certificate_log_line(seen, time_left(seen, now)));
      }
    }
    const std::optional<PeerCertificate> soonest = soonest_expiring(outcome.certificates);
    const CertCheck check = check_certificate(before, soonest, options_.cert_warn_days, now);
    record.cert_warned = check.warned;
    if (!check.mail) {
      co_return Result<void>{};
    }
    const PeerCertificate& certificate = *soonest;
    auto key = std::make_tuple(certificate_host(certificate), certificate.not_after, *check.mail,
                               target.down_alert.recipients);
    if (!mailed_certificates_.insert(std::move(key)).second) {
      co_return Result<void>{};  // an earlier entry on this host mailed the same people
    }
    const AlertConfig notice = certificate_mail(target, certificate, check.left);
    const UtcTime date = clock_.now();
    co_return co_await send_notice(target, notice, date);
  }

  // A notice that fails on every channel fails as a failed mail always did
  // (it is tried again next cycle); one that some channel took is done, and
  // the channels that failed it are told of the next warning only.
  asio::awaitable<Result<void>> send_notice(const MonitorTarget& target, const AlertConfig& notice,
                                            UtcTime date) {
    const std::vector<std::string> channels = mail_.channels(target);
    std::vector<Error> errors;
    for (const std::string& channel : channels) {
      Result<void> sent =
          co_await mail_.send_notice_on(channel, "certificate", target, notice, date);
      if (!sent) {
        errors.push_back(std::move(sent).error());
      }
    }
    if (errors.size() == channels.size()) {
      co_return std::move(errors.front());
    }
    mailed_ = true;
    for (const Error& error : errors) {
      log::error("{}", error.one_line());
    }
    co_return Result<void>{};
  }

  const CycleOptions& options_;
  Clock& clock_;
  CycleObserver* observer_;
  AlertMail& mail_;
  StateFile& state_;
  const bool* stop_;
  bool mailed_ = false;                  // the current target's mail went out
  std::optional<OwedAlert> newly_owed_;  // its alert, where some channels failed
  // Its channels that failed an owed alert this cycle, with the reason.
  std::map<std::string, std::string, std::less<>> stalled_;
  std::optional<UtcTime> detected_;     // the Detected time of its alert
  std::set<std::string> recorded_;      // URLs recorded this cycle
  std::set<std::string> logged_hosts_;  // certificates logged this cycle, by host
  std::set<std::tuple<std::string, UtcTime, CertStage, std::vector<std::string>>>
      mailed_certificates_;  // host, expiry, stage and recipients mailed this cycle
};

asio::awaitable<Result<void>> cycle_steps(const CycleOptions& options, CyclePorts ports) {
  Result<Config> config = load_config(options.config);
  if (!config) {
    co_return std::move(config).error();
  }
  if (config->targets.empty()) {
    co_return Error(fmt::format("no URL entries found in {}", options.config.string()));
  }
  Result<std::unique_ptr<AlertMail>> mail = ports.mail.open(*config, options.dry_run);
  if (!mail) {
    co_return std::move(mail).error();
  }
  Result<StateFile> state = load_state(options.state);
  if (!state) {
    co_return std::move(state).error();
  }
  Commit commit(options, ports, **mail, *state);
  Result<void> probed =
      co_await probe_in_order(config->targets, options.retries, options.jobs, ports.prober, commit);
  if (!probed) {
    if (commit.committed_any()) {
      if (Result<void> saved = save_state(options.state, *state); !saved) {
        log::error("{}", saved.error().one_line());
      }
    }
    co_return probed;
  }
  co_return save_state(options.state, *state);
}

}  // namespace

std::vector<std::string> AlertMail::channels(const MonitorTarget& /*target*/) const {
  return {std::string(kMailChannel)};
}

asio::awaitable<Result<void>> AlertMail::send_on(std::string_view channel, std::string_view kind,
                                                 const MonitorTarget& target,
                                                 const AlertConfig& alert,
                                                 const CheckOutcome& outcome, UtcTime detected,
                                                 std::optional<UtcTime> down_since) {
  if (channel != kMailChannel) {
    co_return Error(fmt::format("no {} channel is set up", channel));
  }
  co_return co_await send(kind, target, alert, outcome, detected, down_since);
}

asio::awaitable<Result<void>> AlertMail::send_notice_on(std::string_view channel,
                                                        std::string_view kind,
                                                        const MonitorTarget& target,
                                                        const AlertConfig& notice, UtcTime date) {
  if (channel != kMailChannel) {
    co_return Error(fmt::format("no {} channel is set up", channel));
  }
  co_return co_await send_notice(kind, target, notice, date);
}

// Whatever a cycle throws (memory running out on a huge file, a library's
// exception) fails that cycle only: the loop logs it and goes on.
// cppcheck-suppress passedByValue ; a coroutine must hold its own copy
asio::awaitable<Result<void>> run_cycle(const CycleOptions& options, CyclePorts ports) {
  std::string failure;
  try {
    co_return co_await cycle_steps(options, ports);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  co_return Error(failure).context("unexpected failure in the check cycle");
}

}  // namespace siteward
