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
//
// With --digest the commit holds each alert instead of sending it, and only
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

#include "alerts/mail_channel.h"
#include "checking/cert_warning.h"
#include "checking/continuity.h"
#include "checking/network_check.h"
#include "checking/plan.h"
#include "common/log.h"
#include "mail/digest.h"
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
  if (outcome.slow && target.check.slow) {
    log::warn("SLOW {} ({} ms > {} ms)", target.url, outcome.slow->count(),
              target.check.slow->count());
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

// Where the state file keeps the target's record.
std::string key_of(const MonitorTarget& target) { return record_key(target.url, target.check); }

// A probe that failed because this machine ran out of something is no
// verdict on the target.
Error local_failure(const MonitorTarget& target, const CheckOutcome& outcome) {
  return Error(outcome.local_failure)
      .context(fmt::format("cannot check {}: siteward itself ran out of a resource", target.url));
}

// Each channel that failed while another took the alert.
void log_owed(const std::vector<Error>& errors) {
  for (const Error& error : errors) {
    log::error("{} (tried again next cycle)", error.one_line());
  }
}

std::vector<OwedAlert> keep_latest(const MonitorTarget& target, std::vector<OwedAlert> owed) {
  if (owed.size() > kMostOwedAlerts) {
    const std::size_t dropped = owed.size() - kMostOwedAlerts;
    log::error("{} owes more than {} alerts; the oldest {} will not be sent again", target.url,
               kMostOwedAlerts, dropped);
    owed.erase(owed.begin(), owed.begin() + static_cast<std::ptrdiff_t>(dropped));
  }
  return owed;
}

// Says, once per target, that the count it had no longer stands.
void log_discarded(const MonitorTarget& target, const UrlState& previous,
                   const Decision& decision) {
  const std::uint32_t lost = decision.discarded_failures;
  if (lost > 0) {
    log::warn("{}: {} unconfirmed down cycle{} before a gap of {} in checking no longer count{}",
              target.url, lost, lost == 1 ? "" : "s",
              format_duration(previous.last_checked, decision.record.last_checked),
              lost == 1 ? "s" : "");
  }
}

std::optional<AlertKind> owed_kind(std::string_view name) {
  constexpr std::array kinds{AlertKind::down, AlertKind::online, AlertKind::reminder};
  const auto* found =
      std::ranges::find_if(kinds, [name](AlertKind kind) { return alert_kind_name(kind) == name; });
  return found == kinds.end() ? std::nullopt : std::optional<AlertKind>{*found};
}

NoticeKind kind_named(std::string_view name) {
  return alert_kind_named(name).value_or(NoticeKind::certificate);
}

// The cycle's channels, known to the commit by name.
class ChannelSet {
 public:
  explicit ChannelSet(Channels channels) : channels_(std::move(channels)) {}

  // The channels that `target`'s alerts go to, in the order they are tried.
  [[nodiscard]] std::vector<std::string> channels(const MonitorTarget& target) const {
    std::vector<std::string> names;
    for (const std::unique_ptr<Channel>& channel : channels_) {
      if (channel->serves(target)) {
        names.emplace_back(channel->name());
      }
    }
    return names;
  }

  asio::awaitable<Result<void>> send_on(std::string_view channel, std::string_view kind,
                                        const MonitorTarget& target, const AlertConfig& alert,
                                        const CheckOutcome& outcome, UtcTime detected,
                                        std::optional<UtcTime> down_since) {
    const std::array notice{
        Notice{kind_named(kind), &target, alert, outcome.detail, detected, down_since}};
    co_return co_await send_to(channel, notice, detected);
  }

  asio::awaitable<Result<void>> send_notice_on(std::string_view channel, std::string_view kind,
                                               const MonitorTarget& target,
                                               const AlertConfig& notice, UtcTime date) {
    const std::array notices{Notice{kind_named(kind), &target, notice, "", date, std::nullopt}};
    co_return co_await send_to(channel, notices, date);
  }

  asio::awaitable<Result<void>> send_to(std::string_view name, std::span<const Notice> notices,
                                        UtcTime date) {
    for (const std::unique_ptr<Channel>& channel : channels_) {
      if (channel->name() == name) {
        co_return co_await channel->send(notices, date);
      }
    }
    co_return Error(fmt::format("no {} channel is set up", name));
  }

 private:
  Channels channels_;
};

// The cycle as it began: its start, and the trail of the cycles before it.
struct CycleStart {
  UtcTime at;
  std::optional<CycleTrail> before;
};

// The ordered commit of one cycle's outcomes into its state.
class Commit : public OutcomeSink {
 public:
  Commit(const CycleOptions& options, const CyclePorts& ports, ChannelSet& mail, StateFile& state,
         const CycleStart& start)
      : options_(options),
        clock_(ports.clock),
        observer_(ports.observer),
        mail_(mail),
        state_(state),
        stop_(ports.stop),
        keep_checks_(ports.history != nullptr),
        start_(start) {}

  [[nodiscard]] bool committed_any() const { return !recorded_.empty(); }

  // One check per URL whose record this cycle keeps, for the history; the
  // cycle's own list is left empty.
  [[nodiscard]] std::vector<CheckRecord> take_checks() {
    std::vector<CheckRecord> kept;
    kept.reserve(checks_.size());
    for (std::size_t i = 0; i < checks_.size(); ++i) {
      if (!put_back_any_ || recorded_.contains(key_of(*check_targets_[i]))) {
        kept.push_back(std::move(checks_[i]));
      }
    }
    checks_.clear();
    check_targets_.clear();
    check_of_url_.clear();
    return kept;
  }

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
    const std::string key = key_of(target);
    const auto found = state_.urls.find(key);
    const UtcTime now = clock_.now();
    if (found != state_.urls.end() && !recorded_.contains(key)) {
      bring_back_future_times(found->second, now);
    }
    const UrlState* previous = found == state_.urls.end() ? nullptr : &found->second;
    if (options_.digest) {
      found_.try_emplace(key, previous == nullptr ? std::nullopt : std::optional(*previous));
    }
    const bool repeat = recorded_.contains(key);
    const std::optional<CertWarned> cert_before =
        previous != nullptr ? previous->cert_warned : std::nullopt;
    std::vector<OwedAlert> owed = previous != nullptr ? previous->owed : std::vector<OwedAlert>{};
    const std::optional<UtcTime> follows = repeat ? std::nullopt : watched(previous);
    const Turn turn{.repeat = repeat, .after_gap = previous != nullptr && !follows};
    const PlanOptions plan_options{options_.policy, options_.cert_warn_days};
    TargetPlan plan = plan_target(target, previous, outcome, plan_options, now, turn);
    Decision& decision = plan.decision;
    if (previous != nullptr) {
      log_discarded(target, *previous, decision);
    }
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
    if (decision.alert && plan.alert() == nullptr) {
      log::info("no online alert configured for {}; state changed back to up", target.url);
    } else if (decision.alert && options_.digest) {
      hold(*plan.alert(), outcome, decision);
    } else if (decision.alert) {
      Result<void> sent = co_await announce(*plan.alert(), outcome);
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
    Result<void> warned = co_await warn_certificate(target, outcome, cert_before, plan);
    if (!warned) {
      decision.record.cert_warned = cert_before;  // the warning is tried again next cycle
    }
    if (mailed_) {
      decision.record.last_checked = clock_.now();  // after this target's mail went out
      mailed_ = false;
    }
    const bool down_alert =
        decision.alert == AlertKind::down || decision.alert == AlertKind::reminder;
    record(target, outcome, probe_time, changed, down_alert, std::move(decision.record), follows);
    co_return warned;
  }

  // With --digest, once the commit is over: sends the alerts held, one mail
  // per set of recipients (a digest where there are two or more), and each
  // alert of the set on its own to the target's other channels, until an
  // alert goes out on none of its channels; then tells the observer of every
  // record kept. An alert that went out nowhere, or was not sent because
  // `send` is false (the commit stopped early), leaves its target's record
  // as the cycle found it; one that some channels missed is owed on those.
  asio::awaitable<Result<void>> settle(bool send) {
    std::vector<std::vector<std::string>> recipients(held_.size());
    std::ranges::transform(held_, recipients.begin(),
                           [](const Held& held) { return held.alert.recipients; });
    const std::vector<std::vector<std::size_t>> groups = group_by_recipients(recipients);
    Result<void> result;
    std::vector<std::size_t> unsent;
    for (const std::vector<std::size_t>& group : groups) {
      if (send && result.ok()) {
        Result<void> sent = co_await send_group(group, unsent);
        if (!sent) {
          result = std::move(sent);
        }
        continue;
      }
      unsent.insert(unsent.end(), group.begin(), group.end());
    }
    put_back(unsent);
    tell_observer();
    co_return result;
  }

 private:
  // An alert of the digest mode, waiting for the end of the commit.
  struct Held {
    const MonitorTarget* target;
    std::string kind;  // as log lines name it
    AlertConfig alert;
    CheckOutcome outcome;
    UtcTime detected;
    std::optional<UtcTime> down_since;
    // Set for a certificate warning: what the record said was warned before.
    std::optional<std::optional<CertWarned>> cert_before{};
    // The target's channels that failed an older owed alert this cycle, with
    // the reason: this alert queues behind it there.
    std::map<std::string, std::string, std::less<>> stalled{};
  };

  // A record told to the observer only once the held alerts are settled.
  struct Told {
    const MonitorTarget* target;
    CheckOutcome outcome;
    std::chrono::nanoseconds probe_time;
    bool changed;
    bool down_alert;
  };

  void hold(const Notice& alert, const CheckOutcome& outcome, Decision& decision) {
    const UtcTime detected = clock_.now();
    if (decision.record.last_alert) {
      decision.record.last_alert = detected;
    }
    held_.push_back({alert.target, std::string(notice_kind_name(alert.kind)), alert.message,
                     outcome, detected, alert.down_since, std::nullopt, stalled_});
  }

  // Sends one set of recipients' held alerts on every channel; adds to
  // `unsent` those that went out on none, and fails with the first one's
  // reason.
  asio::awaitable<Result<void>> send_group(const std::vector<std::size_t>& group,
                                           std::vector<std::size_t>& unsent) {
    std::vector<std::size_t> by_mail;
    std::ranges::copy_if(group, std::back_inserter(by_mail), [this](std::size_t i) {
      return !held_[i].stalled.contains(kMailChannel);
    });
    std::optional<Error> mail_error;
    if (!by_mail.empty()) {
      Result<void> mailed = co_await send_held(by_mail);
      if (!mailed) {
        mail_error = std::move(mailed).error();
      }
    }
    std::optional<Error> failure;
    std::vector<std::size_t> went_out;
    bool mail_owed = false;
    for (const std::size_t i : group) {
      std::optional<Error> nowhere = co_await send_beside_mail(held_[i], mail_error, mail_owed);
      if (nowhere) {
        unsent.push_back(i);
        if (!failure) {
          failure = std::move(nowhere);
        }
      } else {
        went_out.push_back(i);
      }
    }
    if (mail_owed) {
      log_owed({*mail_error});
    }
    if (!went_out.empty()) {
      checked_after_mail(went_out);
    }
    if (failure) {
      co_return std::move(*failure);
    }
    co_return Result<void>{};
  }

  // Sends `held` to its target's channels other than mail, whose outcome is
  // `mail_error`; keeps the channels it missed as owed (a certificate
  // warning is not owed: the next warning is). Returns the reason when it
  // went out nowhere. Sets `mail_owed` when mail failed it while another
  // channel took it.
  asio::awaitable<std::optional<Error>> send_beside_mail(const Held& held,
                                                         const std::optional<Error>& mail_error,
                                                         bool& mail_owed) {
    const std::vector<std::string> channels = mail_.channels(*held.target);
    std::vector<std::string> failed;
    std::vector<Error> errors;
    for (const std::string& channel : channels) {
      if (const auto stalled = held.stalled.find(channel); stalled != held.stalled.end()) {
        failed.push_back(channel);
        errors.emplace_back(stalled->second);
        continue;
      }
      if (channel == kMailChannel) {
        if (mail_error) {
          failed.push_back(channel);
          errors.push_back(*mail_error);
        }
        continue;
      }
      Result<void> sent = co_await send_on(channel, held);
      if (!sent) {
        failed.push_back(channel);
        errors.push_back(std::move(sent).error());
      }
    }
    if (failed.size() == channels.size()) {
      co_return std::move(errors.front());
    }
    std::vector<Error> beside;  // mail's own failure is logged once for the whole mail
    for (std::size_t j = 0; j < failed.size(); ++j) {
      if (failed[j] == kMailChannel && !held.stalled.contains(kMailChannel)) {
        mail_owed = true;
      } else if (!held.stalled.contains(failed[j])) {
        beside.push_back(std::move(errors[j]));
      }
    }
    if (held.cert_before) {
      for (const Error& error : beside) {
        log::error("{}", error.one_line());
      }
      co_return std::nullopt;
    }
    log_owed(beside);
    if (!failed.empty()) {
      owe(held, std::move(failed));
    }
    co_return std::nullopt;
  }

  asio::awaitable<Result<void>> send_on(std::string_view channel, const Held& held) {
    if (held.cert_before) {
      co_return co_await mail_.send_notice_on(channel, held.kind, *held.target, held.alert,
                                              held.detected);
    }
    co_return co_await mail_.send_on(channel, held.kind, *held.target, held.alert, held.outcome,
                                     held.detected, held.down_since);
  }

  void owe(const Held& held, std::vector<std::string> channels) {
    const auto it = state_.urls.find(key_of(*held.target));
    if (it == state_.urls.end()) {
      return;
    }
    std::vector<OwedAlert> owed = std::move(it->second.owed);
    owed.push_back(OwedAlert{held.kind, std::move(channels), held.detected, held.outcome.detail,
                             held.down_since});
    it->second.owed = keep_latest(*held.target, std::move(owed));
  }

  asio::awaitable<Result<void>> send_held(const std::vector<std::size_t>& group) {
    if (group.size() > 1) {
      std::vector<Notice> notices(group.size());
      std::ranges::transform(group, notices.begin(),
                             [this](std::size_t i) { return notice_of(held_[i]); });
      const UtcTime date = clock_.now();
      co_return co_await mail_.send_to(kMailChannel, notices, date);
    }
    const Held& held = held_[group.front()];
    if (held.cert_before) {
      co_return co_await mail_.send_notice_on(kMailChannel, held.kind, *held.target, held.alert,
                                              held.detected);
    }
    co_return co_await mail_.send_on(kMailChannel, held.kind, *held.target, held.alert,
                                     held.outcome, held.detected, held.down_since);
  }

  static Notice notice_of(const Held& held) {
    return Notice{kind_named(held.kind),
                  held.target,
                  held.alert,
                  held.cert_before ? "" : held.outcome.detail,
                  held.detected,
                  held.down_since};
  }

  // As for a mail sent at once, a record's check time is after its mail.
  void checked_after_mail(const std::vector<std::size_t>& group) {
    const UtcTime after = clock_.now();
    for (const std::size_t i : group) {
      if (const auto it = state_.urls.find(key_of(*held_[i].target)); it != state_.urls.end()) {
        it->second.last_checked = after;
      }
    }
  }

  // A certificate warning that did not go out is forgotten, so it is tried
  // again; an up/down alert puts back the whole record the cycle found.
  void put_back(const std::vector<std::size_t>& unsent) {
    for (const std::size_t i : unsent) {
      const auto it = state_.urls.find(key_of(*held_[i].target));
      if (held_[i].cert_before && it != state_.urls.end()) {
        it->second.cert_warned = *held_[i].cert_before;
      }
    }
    for (const std::size_t i : unsent) {
      if (held_[i].cert_before) {
        continue;
      }
      const std::string key = key_of(*held_[i].target);
      std::optional<UrlState> before = found_.at(key);
      if (before) {
        // Owed alerts paid this cycle stay paid: only what is still owed is
        // put back.
        if (const auto now = state_.urls.find(key); now != state_.urls.end()) {
          before->owed = now->second.owed;
        }
        state_.urls.insert_or_assign(key, std::move(*before));
      } else {
        state_.urls.erase(key);
      }
      recorded_.erase(key);
      put_back_any_ = true;
    }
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

  asio::awaitable<Result<void>> announce(const Notice& notice, const CheckOutcome& outcome) {
    const MonitorTarget& target = *notice.target;
    const AlertConfig& alert = notice.message;
    const std::string_view kind = notice_kind_name(notice.kind);
    const UtcTime detected = clock_.now();
    detected_ = detected;
    const std::optional<UtcTime> down_since = notice.down_since;
    const std::vector<std::string> channels = mail_.channels(target);
    std::vector<std::string> failed;
    std::vector<Error> errors;
    for (const std::string& channel : channels) {
      if (stalled_.contains(channel)) {
        // An older alert is still owed here: this one queues behind it.
        failed.push_back(channel);
        continue;
      }
      Result<void> sent =
          co_await mail_.send_on(channel, kind, target, alert, outcome, detected, down_since);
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
      newly_owed_ =
          OwedAlert{std::string(kind), std::move(failed), detected, outcome.detail, down_since};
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
      const std::optional<AlertKind> kind = owed_kind(due.kind);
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

  // The check time of the record, where the target was watched without a
  // gap since it was written.
  [[nodiscard]] std::optional<UtcTime> watched(const UrlState* previous) const {
    if (previous == nullptr ||
        !watched_since(start_.before, previous->last_checked, start_.at, options_.gap_limit)) {
      return std::nullopt;
    }
    return previous->last_checked;
  }

  void record(const MonitorTarget& target, const CheckOutcome& outcome,
              std::chrono::nanoseconds probe_time, bool changed, bool down_alert, UrlState state,
              std::optional<UtcTime> follows = std::nullopt) {
    const UtcTime checked = state.last_checked;
    const std::optional<UtcTime> down_since = state.online ? std::nullopt : state.down_since;
    std::string key = key_of(target);
    state_.urls.insert_or_assign(key, std::move(state));
    recorded_.insert(std::move(key));
    keep_check(target, outcome, checked, down_alert, follows);
    if (options_.digest) {
      told_.push_back({&target, outcome, probe_time, changed, down_alert});
    } else if (observer_ != nullptr) {
      observer_->recorded({target, outcome, probe_time, changed, checked, down_since, down_alert});
    }
  }

  // Of entries sharing a record, the history takes the last one's check,
  // following the check that the record had when the cycle began.
  void keep_check(const MonitorTarget& target, const CheckOutcome& outcome, UtcTime checked,
                  bool down_alert, std::optional<UtcTime> follows) {
    if (!keep_checks_) {
      return;
    }
    CheckRecord check{.url = key_of(target),
                      .at = checked,
                      .online = outcome.online,
                      .slow = outcome.slow.has_value(),
                      .response_time = std::chrono::duration_cast<std::chrono::milliseconds>(
                          outcome.response_time),
                      .cause = outcome.online ? std::string() : outcome.detail,
                      .down_alert = down_alert,
                      .follows = follows};
    const auto [at, first] = check_of_url_.try_emplace(check.url, checks_.size());
    if (first) {
      checks_.push_back(std::move(check));
      check_targets_.push_back(&target);
    } else {
      check.down_alert = check.down_alert || checks_[at->second].down_alert;
      check.follows = checks_[at->second].follows;
      checks_[at->second] = std::move(check);
      check_targets_[at->second] = &target;
    }
  }

  // Logs each certificate of `outcome` (one per https hop) that expires
  // soon, once per host in a cycle; mails the warning the plan holds, once
  // per host, stage and recipients in a cycle.
  asio::awaitable<Result<void>> warn_certificate(const MonitorTarget& target,
                                                 const CheckOutcome& outcome,
                                                 const std::optional<CertWarned>& before,
                                                 const TargetPlan& plan) {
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
    const UtcTime date = clock_.now();
    if (options_.digest) {
      held_.push_back(
          {&target, "certificate", notice->message, outcome, date, std::nullopt, before});
      co_return Result<void>{};
    }
    co_return co_await send_notice(target, notice->message, date);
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
  ChannelSet& mail_;
  StateFile& state_;
  const bool* stop_;
  bool keep_checks_;
  // One check per record, each with the entry that made it. The entries
  // outlive the commit, as for held_.
  std::vector<CheckRecord> checks_;
  std::vector<const MonitorTarget*> check_targets_;
  std::unordered_map<std::string, std::size_t> check_of_url_;
  bool put_back_any_ = false;            // some record of this cycle was put back
  bool mailed_ = false;                  // the current target's mail went out
  std::optional<OwedAlert> newly_owed_;  // its alert, where some channels failed
  // Its channels that failed an owed alert this cycle, with the reason.
  std::map<std::string, std::string, std::less<>> stalled_;
  std::optional<UtcTime> detected_;     // the Detected time of its alert
  std::set<std::string> recorded_;      // URLs recorded this cycle
  std::set<std::string> logged_hosts_;  // certificates logged this cycle, by host
  // The certificate warnings mailed this cycle, with their recipients.
  std::set<std::pair<CertificateWarning, std::vector<std::string>>> mailed_certificates_;
  std::vector<Held> held_;  // with --digest: the alerts due, in file order
  std::vector<Told> told_;  // with --digest: the records, in file order
  // With --digest: each URL's record as the cycle found it (none: never seen).
  std::map<std::string, std::optional<UrlState>> found_;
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
  if (options.keep_trail || state.cycles) {
    end_trail(options, ports, state, begun, CycleKind::offline);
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
  ChannelSet channels(std::move(opened).value());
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
  Commit commit(options, ports, channels, *state, start);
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
