#include "checking/decision.h"

#include <limits>

namespace siteward {
namespace {

std::uint32_t failures_of(const UrlState* previous) {
  return previous == nullptr ? 0 : previous->failures.value_or(0);
}

Decision back_up(const UrlState* previous, const CheckOutcome& outcome, UtcTime now) {
  Decision decision{UrlState{true, now, outcome.detail}, std::nullopt};
  if (previous != nullptr && !previous->online) {
    decision.alert = AlertKind::online;
    decision.down_since = previous->down_since;
  } else {
    decision.recovered_failures = failures_of(previous);
  }
  return decision;
}

// A target stored as up (or never seen) found down: the down alert once the
// down outcomes in a row reach the policy's count, a counted failure before.
Decision going_down(const UrlState* previous, const CheckOutcome& outcome,
                    const AlertPolicy& policy, UtcTime now, bool repeat) {
  const std::uint32_t before = failures_of(previous);
  std::uint32_t failures = before;
  if (!repeat || before == 0) {
    failures = before == std::numeric_limits<std::uint32_t>::max() ? before : before + 1;
  }
  const bool counting = before > 0 && previous->down_since.has_value();
  const UtcTime since = counting ? *previous->down_since : now;
  if (failures < policy.confirm_cycles) {
    return {UrlState{true, now, outcome.detail, failures, since}, std::nullopt};
  }
  Decision decision{UrlState{false, now, outcome.detail}, AlertKind::down};
  if (policy.keeps_history()) {
    decision.record.down_since = since;
    decision.record.last_alert = now;
  }
  return decision;
}

// A target stored as down found down again: a reminder when one is due. A
// reminder time in the future (the clock went back) restarts the wait from
// now rather than delaying the next reminder by the jump.
Decision staying_down(const UrlState& previous, const CheckOutcome& outcome,
                      const AlertPolicy& policy, UtcTime now) {
  Decision decision{UrlState{false, now, outcome.detail}, std::nullopt};
  if (!policy.keeps_history()) {
    return decision;
  }
  UrlState& record = decision.record;
  record.down_since = previous.down_since;
  record.last_alert = previous.last_alert;
  if (policy.remind_every.count() == 0) {
    return decision;
  }
  if (!record.last_alert || *record.last_alert > now) {
    record.last_alert = now;  // when the last alert went out is unknown: count from now
  } else if (now - *record.last_alert >= policy.remind_every) {
    decision.alert = AlertKind::reminder;
    decision.down_since = record.down_since;
    record.last_alert = now;
  }
  return decision;
}

}  // namespace

std::string_view alert_kind_name(AlertKind kind) {
  switch (kind) {
    case AlertKind::down:
      return "down";
    case AlertKind::online:
      return "online";
    case AlertKind::reminder:
      return "reminder";
  }
  return "down";
}

Decision decide(const UrlState* previous, const CheckOutcome& outcome, const AlertPolicy& policy,
                UtcTime now, bool repeat) {
  if (outcome.online) {
    return back_up(previous, outcome, now);
  }
  if (previous == nullptr || previous->online) {
    return going_down(previous, outcome, policy, now, repeat);
  }
  return staying_down(*previous, outcome, policy, now);
}

}  // namespace siteward
