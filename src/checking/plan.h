#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "alerts/notice.h"
#include "checking/decision.h"
#include "checking/outcome.h"
#include "common/time.h"
#include "state/state_file.h"
#include "targets/config.h"

namespace siteward {

// What a target's turn takes besides its outcome and record.
struct PlanOptions {
  AlertPolicy policy;
  unsigned cert_warn_days = 0;  // 0: never warn
};

// What a certificate notice warns of. A cycle sends one warning per
// certificate, stage and set of recipients, however many entries share the
// host.
struct CertificateWarning {
  std::string host;  // as certificate_host names it
  UtcTime not_after;
  CertStage stage;

  bool operator==(const CertificateWarning&) const = default;
  friend bool operator<(const CertificateWarning& a, const CertificateWarning& b) {
    return std::tie(a.host, a.not_after, a.stage) < std::tie(b.host, b.not_after, b.stage);
  }
};

// One target's turn, planned from plain values.
struct TargetPlan {
  // The record to keep (its slowness and certificate memory included), the
  // alert due and what the log lines say of the count.
  Decision decision;
  // In the order they go out: the alert (where the target defines one for
  // the kind due), then the certificate warning. Each is detected `now`.
  std::vector<Notice> notices;
  // Set with a certificate notice: what it warns of.
  std::optional<CertificateWarning> warning{};

  // The alert notice, if one is due and the target defines it.
  [[nodiscard]] const Notice* alert() const;
  // The certificate notice, if one is due.
  [[nodiscard]] const Notice* certificate() const;

  bool operator==(const TargetPlan&) const = default;
};

// The plan for `target` from plain values alone: decide() for its record
// and alert, alert_for for the alert's text, check_certificate for the
// warning. `previous` is the stored record (null: never seen). The target
// outlives the plan.
[[nodiscard]] TargetPlan plan_target(const MonitorTarget& target, const UrlState* previous,
                                     const CheckOutcome& outcome, const PlanOptions& options,
                                     UtcTime now, Turn turn = {});

// The target's text for `kind`; none for an online alert it does not define.
// A reminder is the down alert again, its subject beginning "Still down: ".
[[nodiscard]] std::optional<AlertConfig> alert_for(const MonitorTarget& target, AlertKind kind);

// The notice kind of an alert kind.
[[nodiscard]] NoticeKind notice_kind(AlertKind kind);

}  // namespace siteward
