// A cycle is two stages: probing, which only produces outcomes, and the
// ordered commit, which takes them in target-file order and, for each, logs
// the result, decides (decision.h), sends the alert due and records the new
// state. Everything the commit changes lives in memory until the single save
// at the end. Certificate warnings (cert_warning.h) are decided beside the
// up/down decision, never inside it, and go out after its alert.
#include "checking/cycle.h"

#include <set>
#include <string>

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
  if (decision.record.online) {  // counted, not yet confirmed
    log::warn("DOWN {} ({}) [{} of {}, not alerted yet]", target.url, outcome.detail,
              decision.record.failures.value_or(0), policy.confirm_cycles);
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

// The ordered commit of one cycle's outcomes into its state.
class Commit : public OutcomeSink {
 public:
  Commit(const CycleOptions& options, const CyclePorts& ports, AlertMail& mail, StateFile& state)
      : options_(options),
        clock_(ports.clock),
        observer_(ports.observer),
        mail_(mail),
        state_(state) {}

  // An error (a mail that could not be sent) ends the cycle.
  asio::awaitable<Result<void>> take(const MonitorTarget& target, const CheckOutcome& outcome,
                                     std::chrono::nanoseconds probe_time) override {
    const auto found = state_.urls.find(target.url);
    const UrlState* previous = found == state_.urls.end() ? nullptr : &found->second;
    const bool repeat = recorded_.contains(target.url);
    Decision decision = decide(previous, outcome, options_.policy, clock_.now(), repeat);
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
    }
    Result<void> warned = co_await warn_certificate(target, outcome, previous, decision.record);
    if (!warned) {
      co_return warned;
    }
    const bool changed = (previous == nullptr || previous->online) != decision.record.online;
    record(target, outcome, probe_time, changed, std::move(decision.record));
    co_return Result<void>{};
  }

 private:
  asio::awaitable<Result<void>> announce(AlertKind kind, const MonitorTarget& target,
                                         const CheckOutcome& outcome, const Decision& decision) {
    const std::optional<AlertConfig> alert = alert_for(target, kind);
    if (!alert) {
      log::info("no online alert configured for {}; state changed back to up", target.url);
      co_return Result<void>{};
    }
    const UtcTime detected = decision.record.last_checked;
    const std::optional<UtcTime> down_since = decision.down_since;
    co_return co_await mail_.send(alert_kind_name(kind), target, *alert, outcome, detected,
                                  down_since);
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

  // Logs the certificate of `outcome` when it expires soon, once per host in
  // a cycle, mails the warning that is due and keeps in `record` what was
  // warned.
  asio::awaitable<Result<void>> warn_certificate(const MonitorTarget& target,
                                                 const CheckOutcome& outcome,
                                                 const UrlState* previous, UrlState& record) {
    const std::optional<CertWarned> before =
        previous != nullptr ? previous->cert_warned : std::nullopt;
    const CertCheck check = check_certificate(before, outcome.certificate, options_.cert_warn_days,
                                              record.last_checked);
    record.cert_warned = check.warned;
    if (!check.in_window) {
      co_return Result<void>{};
    }
    const PeerCertificate& certificate = *outcome.certificate;
    if (logged_hosts_.insert(certificate_host(certificate)).second) {
      log::warn("{}", certificate_log_line(certificate, check.days_left));
    }
    if (!check.mail) {
      co_return Result<void>{};
    }
    const AlertConfig notice = certificate_mail(target, certificate, check.days_left);
    co_return co_await mail_.send_notice("certificate", target, notice, record.last_checked);
  }

  const CycleOptions& options_;
  Clock& clock_;
  CycleObserver* observer_;
  AlertMail& mail_;
  StateFile& state_;
  std::set<std::string> recorded_;      // URLs recorded this cycle
  std::set<std::string> logged_hosts_;  // certificates logged this cycle, by host
};

// Without certificate warnings the file keeps no memory of them.
void forget_certificate_warnings(StateFile& state) {
  for (auto& [url, record] : state.urls) {
    record.cert_warned.reset();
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
  if (options.cert_warn_days == 0) {
    forget_certificate_warnings(*state);
  }
  Commit commit(options, ports, **mail, *state);
  Result<void> probed =
      co_await probe_in_order(config->targets, options.retries, options.jobs, ports.prober, commit);
  if (!probed) {
    co_return probed;
  }
  co_return save_state(options.state, *state);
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
