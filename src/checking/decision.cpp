#include "checking/decision.h"

#include <algorithm>
#include <limits>
#include <string>

namespace siteward {
namespace {

constexpr char kDown = 'D';
constexpr char kUp = 'U';

// A record written under a policy that needed its members keeps them, so a
// run with the defaults (a hand-run to try something) does not wipe what the
// next run with that policy relies on.
bool keeps_history(const UrlState* previous, const AlertPolicy& policy) {
  return policy.keeps_history() ||
         (previous != nullptr &&
          (previous->failures || previous->down_since || previous->last_alert || previous->recent));
}

// The count towards the down alert that a record stored as up carries.
struct Count {
  std::uint32_t failures = 0;
  std::string recent;  // windowed policies only: the last cycles, oldest first
  std::optional<UtcTime> since{};
};

// Failures recorded before a gap in checking do not count: the outage they
// belonged to may be long over.
Count count_of(const UrlState* previous, const AlertPolicy& policy, Turn turn) {
  if (previous == nullptr || !previous->online) {
    return {};
  }
  if (!turn.repeat && turn.after_gap) {
    return {};
  }
  Count count{previous->failures.value_or(0), "", previous->down_since};
  if (policy.windowed()) {
    count.recent = previous->recent.value_or(
        std::string(std::min<std::uint32_t>(count.failures, policy.confirm_window), kDown));
  }
  return count;
}

// Adds this cycle's outcome to the window of recent cycles. A second entry
// of the same URL in one cycle adds no cycle: its down outcome stands for
// the cycle's.
void add_outcome(std::string& recent, char outcome, bool repeat, std::size_t window) {
  if (repeat && !recent.empty()) {
    if (outcome == kDown) {
      recent.back() = kDown;
    }
    return;
  }
  recent.push_back(outcome);
  if (recent.size() > window) {
    recent.erase(0, recent.size() - window);
  }
}

std::uint32_t downs(const std::string& recent) {
  return static_cast<std::uint32_t>(std::ranges::count(recent, kDown));
}

// What a gap in checking made the record's count lose.
std::uint32_t discarded(const UrlState* previous, Turn turn) {
  if (previous == nullptr || !previous->online || turn.repeat || !turn.after_gap) {
    return 0;
  }
  return previous->failures.value_or(0);
}

Decision back_up(const UrlState* previous, const CheckOutcome& outcome, const AlertPolicy& policy,
                 UtcTime now, Turn turn) {
  Decision decision{UrlState{true, now, outcome.detail}, std::nullopt};
  if (previous != nullptr && !previous->online) {
    decision.alert = AlertKind::online;
    decision.down_since = previous->down_since;
    return decision;
  }
  Count count = count_of(previous, policy, turn);
  decision.discarded_failures = discarded(previous, turn);
  if (!policy.windowed()) {
    decision.recovered_failures = count.failures;
    return decision;
  }
  // An up cycle only moves the window on: flapping still adds up to the count.
  add_outcome(count.recent, kUp, turn.repeat, policy.confirm_window);
  if (const std::uint32_t failures = downs(count.recent); failures > 0) {
    decision.record.failures = failures;
    decision.record.down_since = count.since;
    decision.record.recent = std::move(count.recent);
  }
  return decision;
}

// A target stored as up (or never seen) found down: the down alert once the
// count reaches the policy's, a counted failure before.
Decision going_down(const UrlState* previous, const CheckOutcome& outcome,
                    const AlertPolicy& policy, UtcTime now, Turn turn) {
  Count count = count_of(previous, policy, turn);
  const std::uint32_t before = count.failures;
  if (policy.windowed()) {
    add_outcome(count.recent, kDown, turn.repeat, policy.confirm_window);
    count.failures = downs(count.recent);
  } else if (!turn.repeat || before == 0) {
    count.failures = before == std::numeric_limits<std::uint32_t>::max() ? before : before + 1;
  }
  const UtcTime since = before > 0 && count.since ? *count.since : now;
  const std::uint32_t lost = discarded(previous, turn);
  if (count.failures < policy.confirm_cycles) {
    UrlState record{true, now, outcome.detail, count.failures, since};
    if (policy.windowed()) {
      record.recent = std::move(count.recent);
    }
    Decision decision{std::move(record), std::nullopt};
    decision.discarded_failures = lost;
    return decision;
  }
  Decision decision{UrlState{false, now, outcome.detail}, AlertKind::down};
  decision.discarded_failures = lost;
  if (since < now) {
    decision.down_since = since;  // the mail says the outage began before it was confirmed
  }
  if (keeps_history(previous, policy)) {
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
  if (!keeps_history(&previous, policy)) {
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
  } else if (elapsed(*record.last_alert, now) >= policy.remind_every) {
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
                UtcTime now, Turn turn) {
  if (outcome.online) {
    return back_up(previous, outcome, policy, now, turn);
  }
  if (previous == nullptr || previous->online) {
    return going_down(previous, outcome, policy, now, turn);
  }
  return staying_down(*previous, outcome, policy, now);
}

}  // namespace siteward
