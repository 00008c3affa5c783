#include "checking/turn_log.h"

#include <cstdint>

#include "common/log.h"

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

}  // namespace

void log_turn(const MonitorTarget& target, const CheckOutcome& outcome, const UrlState* previous,
              const Decision& decision, const AlertPolicy& policy) {
  if (previous != nullptr) {
    log_discarded(target, *previous, decision);
  }
  if (outcome.online) {
    log_up(target, outcome, decision);
  } else {
    log_down(target, outcome, decision, policy);
  }
}

}  // namespace siteward
