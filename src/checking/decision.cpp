#include "checking/decision.h"

namespace siteward {

std::string_view alert_kind_name(AlertKind kind) {
  return kind == AlertKind::down ? "down" : "online";
}

Decision decide(const UrlState* previous, const CheckOutcome& outcome,
                const AlertPolicy& /*policy*/, UtcTime now) {
  Decision decision{UrlState{outcome.online, now, outcome.detail}, std::nullopt};
  const bool was_up = previous == nullptr || previous->online;
  if (was_up != outcome.online) {
    decision.alert = outcome.online ? AlertKind::online : AlertKind::down;
  }
  return decision;
}

}  // namespace siteward
