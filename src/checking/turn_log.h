#pragma once

#include "checking/decision.h"
#include "checking/outcome.h"
#include "state/state_file.h"
#include "targets/config.h"

namespace siteward {

// The log lines of one target's turn, before its alerts: a count that a gap
// in checking discarded, then the UP line (with the outage's length, a slow
// answer, a blip that recovered) or the DOWN line (with the count towards
// confirmation) and the cause of the failed requests.
void log_turn(const MonitorTarget& target, const CheckOutcome& outcome, const UrlState* previous,
              const Decision& decision, const AlertPolicy& policy);

}  // namespace siteward
