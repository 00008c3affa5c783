#pragma once

#include <optional>
#include <string_view>

#include "checking/outcome.h"
#include "common/time.h"
#include "state/state_file.h"

namespace siteward {

// The alert that a change of a target's status calls for.
enum class AlertKind { down, online };

// "down" or "online": the kind as mails and log lines name it.
[[nodiscard]] std::string_view alert_kind_name(AlertKind kind);

// How changes are announced. Nothing to choose yet: every change between up
// and down is announced once, when the probe first sees it.
struct AlertPolicy {
  bool operator==(const AlertPolicy&) const = default;
};

// What the cycle does about one probed target.
struct Decision {
  UrlState record;                 // replaces the stored record of the URL
  std::optional<AlertKind> alert;  // the alert due, if any

  bool operator==(const Decision&) const = default;
};

// The decision for one target from plain values alone. `previous` is the
// stored record of the target's URL, or null for a URL never seen (which
// counts as up); `now` becomes the record's check time.
[[nodiscard]] Decision decide(const UrlState* previous, const CheckOutcome& outcome,
                              const AlertPolicy& policy, UtcTime now);

}  // namespace siteward
