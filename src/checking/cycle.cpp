// A cycle is two stages: probing, which only produces outcomes, and the
// ordered commit, which takes them in target-file order and, for each, logs
// the result, plans the turn (plan.h: the record and the notices due), hands
// the notices to the outbox (alerts/outbox.h, which owns the delivery
// policy) and records the new state. Everything the commit changes lives in
// memory until the single save at the end. Certificate warnings are planned
// beside the up/down decision, never inside it, and go out after its alert.
//
// When the commit stops early (a mail that cannot be sent, a local resource
// that ran out, a shutdown) the records committed before that point are
// still saved: their alerts went out, and must be neither sent again nor
// forgotten. The target that stopped it and those after it keep their old
// records, so their changes are found, and mailed, again next cycle.
//
// With --digest the outbox holds each notice instead of sending it, and only
// when every target has had its turn sends what it holds, one mail per set
// of recipients. A record whose alert did not go out is put back as the cycle
// found it, so that the change is found, and mailed, again next cycle.
//
// With references, the network is judged first (network_check.h). An
// offline cycle replaces the commit by a report that only logs: with no
// decision taken, no record changes; only the cycles' trail, where it is
// kept, is saved, so that the offline time is no gap in checking.
//
// Whether a target was watched without a gap since its record was written
// is judged once, at its turn, against the trail of the cycles before this
// one (continuity.h); the decision and the history both take that verdict.
#include "checking/cycle.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "alerts/outbox.h"
#include "checking/cert_warning.h"
#include "checking/continuity.h"
#include "checking/network_check.h"
#include "checking/plan.h"
#include "checking/turn_log.h"
#include "common/log.h"
#include "state/state_file.h"

namespace siteward {
namespace {

// Where the state file keeps the target's record.
std::string key_of(const MonitorTarget& target) { return record_key(target.url, target.check); }

// A probe that failed because this machine ran out of something is no
// verdict on the target.
Error local_failure(const MonitorTarget& target, const CheckOutcome& outcome) {
  return Error(outcome.local_failure)
      .context(fmt::format("cannot check {}: siteward itself ran out of a resource", target.url));
}

// The cycle as it began: its start, and the trail of the cycles before it.
struct CycleStart {
  UtcTime at;
  std::optional<CycleTrail> before;
};

// The checks of the records a cycle keeps, for the history: one per
// record, each with the entry that made it (the entries outlive the cycle).
class CheckLog {
 public:
  // Of entries sharing a record, the history takes the last one's check,
  // following the check that the record had when the cycle began.
  void keep(const MonitorTarget& target, CheckRecord check) {
    const auto [at, first] = check_of_url_.try_emplace(check.url, checks_.size());
    if (first) {
      checks_.push_back(std::move(check));
      targets_.push_back(&target);
    } else {
      check.down_alert = check.down_alert || checks_[at->second].down_alert;
      check.follows = checks_[at->second].follows;
      checks_[at->second] = std::move(check);
      targets_[at->second] = &target;
    }
  }

  // The checks of the records in `kept` (all, without it); the log is left
  // empty.
  [[nodiscard]] std::vector<CheckRecord> take(const std::set<std::string>* kept) {
    std::vector<CheckRecord> taken;
    taken.reserve(checks_.size());
    for (std::size_t i = 0; i < checks_.size(); ++i) {
      if (kept == nullptr || kept->contains(key_of(*targets_[i]))) {
        taken.push_back(std::move(checks_[i]));
      }
    }
    checks_.clear();
    targets_.clear();
    check_of_url_.clear();
    return taken;
  }

 private:
  std::vector<CheckRecord> checks_;
  std::vector<const MonitorTarget*> targets_;
  std::unordered_map<std::string, std::size_t> check_of_url_;
};

// The ordered commit of one cycle's outcomes into its state: each target's
// turn is planned (plan.h), its notices go to the outbox, and the record
// takes what became of them. With --digest the outbox tells, as the ledger,
// what became of the notices it held.
class Commit : public OutcomeSink, private Ledger {
 public:
  Commit(const CycleOptions& options, const CyclePorts& ports, Outbox& outbox, StateFile& state,
         const CycleStart& start)
      : options_(options),
        clock_(ports.clock),
        observer_(ports.observer),
        outbox_(outbox),
        state_(state),
        stop_(ports.stop),
        keep_checks_(ports.history != nullptr),
        start_(start) {}

  [[nodiscard]] bool committed_any() const { return !recorded_.empty(); }

  // One check per URL whose record this cycle keeps, for the history; the
  // cycle's own list is left empty.
  [[nodiscard]] std::vector<CheckRecord> take_checks() {
    return checks_.take(put_back_any_ ? &recorded_ : nullptr);
  }

  // An error (an alert that went out nowhere, a probe that failed for lack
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
    const std::string key = key_of(target);
    const auto found = state_.urls.find(key);
    const UtcTime now = clock_.now();
    const bool repeat = recorded_.contains(key);
    if (found != state_.urls.end() && !repeat) {
      bring_back_future_times(found->second, now);
    }
    const UrlState* previous = found == state_.urls.end() ? nullptr : &found->second;
    if (options_.digest) {
      found_.try_emplace(key, previous == nullptr ? std::nullopt : std::optional(*previous));
    }
    const std::optional<UtcTime> follows = repeat ? std::nullopt : watched(previous);
    const Turn turn{.repeat = repeat, .after_gap = previous != nullptr && !follows};
    const PlanOptions plan_options{options_.policy, options_.cert_warn_days};
    TargetPlan plan = plan_target(target, previous, outcome, plan_options, now, turn);
    log_turn(target, outcome, previous, plan.decision, options_.policy);
    const std::optional<CertWarned> cert_before =
        previous != nullptr ? previous->cert_warned : std::nullopt;
    std::vector<OwedAlert> owed = previous != nullptr ? previous->owed : std::vector<OwedAlert>{};
    bool sent_any = false;
    Result<void> alerted = co_await deliver_alert(target, plan, repeat, owed, sent_any);
    if (!alerted) {
      co_return alerted;
    }
    UrlState& record = plan.decision.record;
    record.owed = Outbox::keep_latest(target, std::move(owed));
    Result<void> warned = co_await warn_certificate(target, outcome, plan, cert_before, sent_any);
    if (!warned) {
      record.cert_warned = cert_before;  // the warning is tried again next cycle
    }
    if (sent_any) {
      record.last_checked = clock_.now();  // after this target's mail went out
    }
    const bool changed = (previous == nullptr || previous->online) != record.online;
    const std::optional<AlertKind> due = plan.decision.alert;
    const bool down_alert = due == AlertKind::down || due == AlertKind::reminder;
    record_turn(target, outcome, probe_time, changed, down_alert, std::move(record), follows);
    co_return warned;
  }

  // With --digest, once the commit is over: the outbox sends what it holds
  // (`send` is false when the commit stopped early), and what went out
  // nowhere leaves its target's record as the cycle found it; then the
  // observer is told of every record kept.
  asio::awaitable<Result<void>> settle(bool send) {
    Result<void> result = co_await outbox_.flush(send, *this);
    tell_observer();
    co_return result;
  }

 private:
  // A record told to the observer only once the held alerts are settled.
  struct Told {
    const MonitorTarget* target;
    CheckOutcome outcome;
    std::chrono::nanoseconds probe_time;
    bool changed;
    bool down_alert;
  };

  // Pays what the target owes (a repeated URL's owed alerts were paid by its
  // first entry), then sends its alert; `owed` becomes what it owes after.
  asio::awaitable<Result<void>> deliver_alert(const MonitorTarget& target, TargetPlan& plan,
                                              bool repeat, std::vector<OwedAlert>& owed,
                                              bool& sent_any) {
    const std::span<const OwedAlert> due =
        repeat ? std::span<const OwedAlert>{} : std::span<const OwedAlert>(owed);
    Paid paid = co_await outbox_.pay(target, due);
    if (!repeat) {
      owed = std::move(paid.unpaid);
    }
    sent_any = paid.sent;
    if (const Notice* alert = plan.alert(); alert != nullptr) {
      co_return co_await send_alert(*alert, plan.decision.record, owed, sent_any);
    }
    if (plan.decision.alert) {
      log::info("no online alert configured for {}; state changed back to up", target.url);
    }
    co_return Result<void>{};
  }

  // Sends the alert of the turn; `record` takes when it was detected, and
  // `owed` the channels that missed it.
  asio::awaitable<Result<void>> send_alert(const Notice& alert, UrlState& record,
                                           std::vector<OwedAlert>& owed, bool& sent_any) {
    Result<Sent> sent = co_await outbox_.send(alert);
    if (!sent) {
      co_return std::move(sent).error();
    }
    if (record.last_alert && sent->detected) {
      record.last_alert = sent->detected;  // when the mail said it was detected
    }
    sent_any = sent_any || sent->sent;
    if (sent->owed) {
      owed.push_back(std::move(*sent->owed));
    }
    co_return Result<void>{};
  }

  // Logs each certificate of `outcome` (one per https hop) that expires
  // soon, once per host in a cycle; sends the warning the plan holds, once
  // per host, stage and recipients in a cycle.
  asio::awaitable<Result<void>> warn_certificate(const MonitorTarget& target,
                                                 const CheckOutcome& outcome,
                                                 const TargetPlan& plan,
                                                 const std::optional<CertWarned>& before,
                                                 bool& sent_any) {
    const UtcTime now = plan.decision.record.last_checked;
    for (const PeerCertificate& seen : outcome.certificates) {
      if (expires_within(seen, options_.cert_warn_days, now) &&
          logged_hosts_.insert(certificate_host(seen)).second) {
        log::warn("{}", certificate_log_line(seen, time_left(seen, now)));
      }
    }
    const Notice* notice = plan.certificate();
    if (notice == nullptr) {
      co_return Result<void>{};
    }
    if (!mailed_certificates_.emplace(*plan.warning, target.down_alert.recipients).second) {
      co_return Result<void>{};  // an earlier entry on this host mailed the same people
    }
    if (options_.digest) {
      cert_before_.insert_or_assign(&target, before);
    }
    Result<Sent> sent = co_await outbox_.send(*notice);
    if (!sent) {
      co_return std::move(sent).error();
    }
    sent_any = sent_any || sent->sent;
    co_return Result<void>{};
  }

  void owe(const MonitorTarget& target, OwedAlert alert) override {
    const auto it = state_.urls.find(key_of(target));
    if (it == state_.urls.end()) {
      return;
    }
    std::vector<OwedAlert> owed = std::move(it->second.owed);
    owed.push_back(std::move(alert));
    it->second.owed = Outbox::keep_latest(target, std::move(owed));
  }

  void sent_at(const MonitorTarget& target, UtcTime after) override {
    if (const auto it = state_.urls.find(key_of(target)); it != state_.urls.end()) {
      it->second.last_checked = after;
    }
  }

  // A certificate warning that did not go out is forgotten, so it is tried
  // again; an up/down alert puts back the whole record the cycle found.
  void put_back(const Notice& notice) override {
    const std::string key = key_of(*notice.target);
    const auto it = state_.urls.find(key);
    if (!notice.is_alert()) {
      if (it != state_.urls.end()) {
        it->second.cert_warned = cert_before_.at(notice.target);
      }
      return;
    }
    std::optional<UrlState> before = found_.at(key);
    if (before) {
      // Owed alerts paid this cycle stay paid: only what is still owed is
      // put back.
      if (it != state_.urls.end()) {
        before->owed = it->second.owed;
      }
      state_.urls.insert_or_assign(key, std::move(*before));
    } else {
      state_.urls.erase(key);
    }
    recorded_.erase(key);
    put_back_any_ = true;
  }

  void tell_observer() {
    if (observer_ == nullptr) {
      return;
    }
    for (const Told& told : told_) {
      const std::string key = key_of(*told.target);
      if (!recorded_.contains(key)) {
        continue;  // put back: nothing of this cycle was kept
      }
      const UrlState& state = state_.urls.at(key);
      const std::optional<UtcTime> down_since = state.online ? std::nullopt : state.down_since;
      observer_->recorded({*told.target, told.outcome, told.probe_time, told.changed,
                           state.last_checked, down_since, told.down_alert});
    }
  }

  // The check time of the record, where the target was watched without a
  // gap since it was written.
  [[nodiscard]] std::optional<UtcTime> watched(const UrlState* previous) const {
    if (previous == nullptr ||
        !watched_since(start_.before, previous->last_checked, start_.at, options_.gap_limit)) {
      return std::nullopt;
    }
    return previous->last_checked;
  }

  void record_turn(const MonitorTarget& target, const CheckOutcome& outcome,
                   std::chrono::nanoseconds probe_time, bool changed, bool down_alert,
                   UrlState state, std::optional<UtcTime> follows) {
    const UtcTime checked = state.last_checked;
    const std::optional<UtcTime> down_since = state.online ? std::nullopt : state.down_since;
    std::string key = key_of(target);
    state_.urls.insert_or_assign(key, std::move(state));
    recorded_.insert(std::move(key));
    if (keep_checks_) {
      checks_.keep(target, CheckRecord{.url = key_of(target),
                                       .at = checked,
                                       .online = outcome.online,
                                       .slow = outcome.slow.has_value(),
                                       .response_time =
                                           std::chrono::duration_cast<std::chrono::milliseconds>(
                                               outcome.response_time),
                                       .cause = outcome.online ? std::string() : outcome.detail,
                                       .down_alert = down_alert,
                                       .follows = follows});
    }
    if (options_.digest) {
      told_.push_back({&target, outcome, probe_time, changed, down_alert});
    } else if (observer_ != nullptr) {
      observer_->recorded({target, outcome, probe_time, changed, checked, down_since, down_alert});
    }
  }

  const CycleOptions& options_;
  Clock& clock_;
  CycleObserver* observer_;
  Outbox& outbox_;
  StateFile& state_;
  const bool* stop_;
  bool keep_checks_;
  CheckLog checks_;
  bool put_back_any_ = false;           // some record of this cycle was put back
  std::set<std::string> recorded_;      // URLs recorded this cycle
  std::set<std::string> logged_hosts_;  // certificates logged this cycle, by host
  // The certificate warnings sent this cycle, with their recipients.
  std::set<std::pair<CertificateWarning, std::vector<std::string>>> mailed_certificates_;
  std::vector<Told> told_;  // with --digest: the records, in file order
  // With --digest: each URL's record as the cycle found it (none: never
  // seen), and what each entry's record said was warned before its held
  // certificate warning.
  std::map<std::string, std::optional<UrlState>> found_;
  std::map<const MonitorTarget*, std::optional<CertWarned>> cert_before_;
  CycleStart start_;
};

// Only what the state file holds goes into the history, so the two never
// tell different stories of one cycle.
void keep_history(const CyclePorts& ports, Commit& commit) {
  if (ports.history == nullptr) {
    return;
  }
  if (const std::vector<CheckRecord> checks = commit.take_checks(); !checks.empty()) {
    ports.history->write(checks);
  }
}

// An offline cycle's stand-in for the commit: logs each target's result as
// it stands, with no count or change, and tells the observer what the
// stored record still says.
class OfflineReport : public OutcomeSink {
 public:
  OfflineReport(const CyclePorts& ports, const StateFile& state)
      : observer_(ports.observer), state_(state), stop_(ports.stop) {}

  asio::awaitable<Result<void>> take(const MonitorTarget& target, const CheckOutcome& outcome,
                                     std::chrono::nanoseconds probe_time) override {
    if (stop_ != nullptr && *stop_) {
      co_return Error("shutdown requested");
    }
    if (!outcome.local_failure.empty()) {
      co_return local_failure(target, outcome);
    }
    if (outcome.online) {
      log::info("UP   {} ({})", target.url, outcome.detail);
    } else {
      log::warn("DOWN {} ({})", target.url, outcome.detail);
      if (!outcome.cause.empty()) {
        log::warn("  {}", outcome.cause);
      }
    }
    if (observer_ != nullptr) {
      tell_stored(target, probe_time);
    }
    co_return Result<void>{};
  }

 private:
  void tell_stored(const MonitorTarget& target, std::chrono::nanoseconds probe_time) {
    const auto found = state_.urls.find(key_of(target));
    if (found == state_.urls.end()) {
      const CheckOutcome unseen{.online = true, .detail = ""};
      observer_->recorded({target, unseen, probe_time, false, UtcTime{}});
      return;
    }
    const UrlState& stored = found->second;
    const CheckOutcome as_stored{.online = stored.online, .detail = stored.last_detail};
    const std::optional<UtcTime> down_since = stored.online ? std::nullopt : stored.down_since;
    observer_->recorded({target, as_stored, probe_time, false, stored.last_checked, down_since});
  }

  CycleObserver* observer_;
  const StateFile& state_;
  const bool* stop_;
};

// Whether the network works, by the references; the cycle's error when a
// reference could not be probed for lack of a local resource.
asio::awaitable<Result<bool>> network_works(const CycleOptions& options, const CyclePorts& ports) {
  const std::vector<ReferenceOutcome> references =
      co_await probe_references(options.references, options.retries, ports.prober);
  Result<NetworkVerdict> verdict = judge_network(references);
  if (!verdict) {
    co_return std::move(verdict).error();
  }
  if (ports.observer != nullptr) {
    ports.observer->network_checked(verdict->up);
  }
  if (!verdict->up) {
    log::warn("every reference failed, so no alerts are sent this cycle: {}", verdict->failures);
  }
  co_return verdict->up;
}

// The trail into the state, where it is kept, as the cycle ends.
void end_trail(const CycleOptions& options, const CyclePorts& ports, StateFile& state,
               const CycleTrail& begun, CycleKind kind) {
  if (options.keep_trail || state.cycles) {
    state.cycles = end_cycle(begun, ports.clock.now(), kind);
  }
}

asio::awaitable<Result<CycleEnd>> offline_cycle(const CycleOptions& options, CyclePorts ports,
                                                const Config& config, StateFile& state,
                                                const CycleTrail& begun) {
  OfflineReport report(ports, state);
  Result<void> probed =
      co_await probe_in_order(config.targets, options.retries, options.jobs, ports.prober, report);
  if (!probed) {
    co_return std::move(probed).error();
  }
  end_trail(options, ports, state, begun, CycleKind::offline);
  if (state.cycles) {  // the trail is kept: the offline time is no gap
    if (Result<void> saved = save_state(options.state, state); !saved) {
      co_return std::move(saved).error();
    }
  }
  co_return CycleEnd::offline;
}

// Tells of a gap in checking before this cycle, and of runs that keep
// coming further apart than the interval allows.
void log_gap(const CycleOptions& options, const std::optional<CycleTrail>& before,
             const CycleBegin& begun) {
  if (!begun.gap) {
    return;
  }
  log::warn("siteward did not run for {} since {}: counts towards alerts and uptime start afresh",
            format_duration(std::chrono::duration_cast<std::chrono::seconds>(*begun.gap)),
            format_rfc3339(before->last_end, UtcOffset::zulu));
  if (std::optional<std::string> advice = period_advice(begun.trail, options.interval_seconds)) {
    log::warn("{}", *advice);
  }
}

asio::awaitable<Result<CycleEnd>> cycle_steps(const CycleOptions& options, CyclePorts ports) {
  Result<Config> config = load_config(options.config);
  if (!config) {
    co_return std::move(config).error();
  }
  if (config->targets.empty()) {
    co_return Error(fmt::format("no URL entries found in {}", options.config.string()));
  }
  Result<Channels> opened = ports.channels.open(*config, options.dry_run);
  if (!opened) {
    co_return std::move(opened).error();
  }
  Outbox outbox(std::move(opened).value(), ports.clock, options.digest);
  Result<StateFile> state = load_state(options.state);
  if (!state) {
    co_return std::move(state).error();
  }
  const UtcTime started = ports.clock.now();
  if (state->cycles) {
    bring_back_future_times(*state->cycles, started);
  }
  const CycleStart start{started, state->cycles};
  const CycleBegin begun = begin_cycle(start.before, start.at, options.gap_limit);
  log_gap(options, start.before, begun);
  if (!options.references.empty()) {
    Result<bool> online = co_await network_works(options, ports);
    if (!online) {
      co_return std::move(online).error();
    }
    if (!*online) {
      co_return co_await offline_cycle(options, ports, *config, *state, begun.trail);
    }
  }
  Commit commit(options, ports, outbox, *state, start);
  Result<void> probed =
      co_await probe_in_order(config->targets, options.retries, options.jobs, ports.prober, commit);
  if (options.digest) {
    const bool send = probed.ok();
    Result<void> settled = co_await commit.settle(send);
    if (probed && !settled) {
      probed = std::move(settled);
    }
  }
  end_trail(options, ports, *state, begun.trail, probed ? CycleKind::full : CycleKind::partial);
  if (!probed) {
    // The trail is saved even when no record is, so that a failing cycle is
    // not taken for a gap in checking.
    if (commit.committed_any() || state->cycles) {
      if (Result<void> saved = save_state(options.state, *state); !saved) {
        log::error("{}", saved.error().one_line());
      } else {
        keep_history(ports, commit);
      }
    }
    co_return std::move(probed).error();
  }
  Result<void> saved = save_state(options.state, *state);
  if (!saved) {
    co_return std::move(saved).error();
  }
  keep_history(ports, commit);
  co_return CycleEnd::saved;
}

}  // namespace

// Whatever a cycle throws (memory running out on a huge file, a library's
// exception) fails that cycle only: the loop logs it and goes on.
// cppcheck-suppress passedByValue ; a coroutine must hold its own copy
asio::awaitable<Result<CycleEnd>> run_cycle(const CycleOptions& options, CyclePorts ports) {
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
