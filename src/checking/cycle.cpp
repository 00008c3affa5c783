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

// The ordered commit of one cycle's outcomes into its state.
class Commit : public OutcomeSink {
 public:
  Commit(const CycleOptions& options, const CyclePorts& ports, AlertMail& mail, StateFile& state)
      : options_(options),
        clock_(ports.clock),
        observer_(ports.observer),
        mail_(mail),
        state_(state),
        stop_(ports.stop),
        keep_checks_(ports.history != nullptr) {}

  [[nodiscard]] bool committed_any() const { return !recorded_.empty(); }

  // One check per URL recorded, for the history.
  [[nodiscard]] std::span<const CheckRecord> checks() const { return checks_; }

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
    Decision decision = decide(previous, outcome, options_.policy, clock_.now(), repeat);
    const bool changed = (previous == nullptr || previous->online) != decision.record.online;
    if (outcome.online) {
      log_up(target, outcome, decision);
    } else {
      log_down(target, outcome, decision, options_.policy);
    }
    if (decision.alert) {
      Result<void> sent = co_await announce(*decision.alert, target, outcome, decision);
      if (!sent) {
        co_return sent;
      }
      if (decision.record.last_alert && detected_) {
        decision.record.last_alert = detected_;  // when the mail said it was detected
      }
    }
    Result<void> warned = co_await warn_certificate(target, outcome, cert_before, decision.record);
    if (!warned) {
      decision.record.cert_warned = cert_before;  // the warning is tried again next cycle
    }
    if (mailed_) {
      decision.record.last_checked = clock_.now();  // after this target's mail went out
      mailed_ = false;
    }
    const bool down_alert =
        decision.alert == AlertKind::down || decision.alert == AlertKind::reminder;
    record(target, outcome, probe_time, changed, down_alert, std::move(decision.record));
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
    Result<void> sent =
        co_await mail_.send(alert_kind_name(kind), target, *alert, outcome, detected, down_since);
    mailed_ = static_cast<bool>(sent);
    co_return sent;
  }

  void record(const MonitorTarget& target, const CheckOutcome& outcome,
              std::chrono::nanoseconds probe_time, bool changed, bool down_alert, UrlState state) {
    const UtcTime checked = state.last_checked;
    const std::optional<UtcTime> down_since = state.online ? std::nullopt : state.down_since;
    state_.urls.insert_or_assign(target.url, std::move(state));
    recorded_.insert(target.url);
    keep_check(target, outcome, checked, down_alert);
    if (observer_ != nullptr) {
      observer_->recorded({target, outcome, probe_time, changed, checked, down_since, down_alert});
    }
  }

  void keep_check(const MonitorTarget& target, const CheckOutcome& outcome, UtcTime checked,
                  bool down_alert) {
    if (!keep_checks_) {
      return;
    }
    CheckRecord check{.url = target.url,
                      .at = checked,
                      .online = outcome.online,
                      .slow = false,
                      .response_time = std::chrono::duration_cast<std::chrono::milliseconds>(
                          outcome.response_time),
                      .cause = outcome.online ? std::string() : outcome.detail,
                      .down_alert = down_alert};
    const auto [at, first] = check_of_url_.try_emplace(target.url, checks_.size());
    if (first) {
      checks_.push_back(std::move(check));
    } else {
      check.down_alert = check.down_alert || checks_[at->second].down_alert;
      checks_[at->second] = std::move(check);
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
    Result<void> sent = co_await mail_.send_notice("certificate", target, notice, date);
    mailed_ = mailed_ || static_cast<bool>(sent);
    co_return sent;
  }

  const CycleOptions& options_;
  Clock& clock_;
  CycleObserver* observer_;
  AlertMail& mail_;
  StateFile& state_;
  const bool* stop_;
  bool keep_checks_;
  std::vector<CheckRecord> checks_;
  std::map<std::string, std::size_t> check_of_url_;
  bool mailed_ = false;                 // the current target's mail went out
  std::optional<UtcTime> detected_;     // the Detected time of its alert
  std::set<std::string> recorded_;      // URLs recorded this cycle
  std::set<std::string> logged_hosts_;  // certificates logged this cycle, by host
  std::set<std::tuple<std::string, UtcTime, CertStage, std::vector<std::string>>>
      mailed_certificates_;  // host, expiry, stage and recipients mailed this cycle
};

// Only what the state file holds goes into the history, so the two never
// tell different stories of one cycle.
void keep_history(const CyclePorts& ports, const Commit& commit) {
  if (ports.history != nullptr && !commit.checks().empty()) {
    ports.history->write(commit.checks());
  }
}

asio::awaitable<Result<void>> cycle_steps(const CycleOptions& options, CyclePorts ports) {
  Result<Config> config = load_config(options.config);
  if (!config) {
    co_return std::move(config).error();
  }
  if (config->targets.empty()) {
    co_return Error(fmt::format("no URL entries found in {}", options.config.string()));
  }
  Result<std::unique_ptr<AlertMail>> mail = ports.mail.open(config->smtp, options.dry_run);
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
      } else {
        keep_history(ports, commit);
      }
    }
    co_return probed;
  }
  Result<void> saved = save_state(options.state, *state);
  if (saved) {
    keep_history(ports, commit);
  }
  co_return saved;
}

}  // namespace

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
