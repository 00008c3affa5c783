/*
 * Turns one check result into what the turn has to store and send, working from its arguments
 * alone. plan_target takes the record and the alert kind from decide, adds the slow time, then
 * adds the alert's text if the target has one. plan_certificate then works on the same plan,
 * writing its warning memory into the record and possibly appending a second notice. The two
 * accessors tell those notices apart by Notice::is_alert.
 */
#include "checking/plan.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>

#include "checking/cert_warning.h"

namespace siteward {
namespace {

// What the record keeps of a slow answer: its time, saturated.
std::optional<std::uint32_t> slow_ms(const CheckOutcome& outcome) {
  if (!outcome.slow) {
    return std::nullopt;
  }
  // The count is compared in the wider milliseconds type before narrowing, so 4294967296 ms is
  // stored as 4294967295 instead of wrapping to 0.
  constexpr auto kMost = std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(
      std::min<std::chrono::milliseconds::rep>(outcome.slow->count(), kMost));
}

// The warning due for the certificate that expires first, if any; the
// record keeps what was warned either way.
void plan_certificate(const MonitorTarget& target, const UrlState* previous,
                      const CheckOutcome& outcome, unsigned warn_days, UtcTime now,
                      TargetPlan& plan) {
  const std::optional<CertWarned> before =
      previous != nullptr ? previous->cert_warned : std::nullopt;
  const std::optional<PeerCertificate> soonest = soonest_expiring(outcome.certificates);
  const CertCheck check = check_certificate(before, soonest, warn_days, now);
  // Written before the early return, so the memory of past warnings is stored even in a turn that
  // mails nothing.
  plan.decision.record.cert_warned = check.warned;
  if (!check.mail) {
    return;
  }
  // Dereferencing soonest relies on check_certificate asking for mail only when it was given a
  // certificate.
  plan.notices.push_back(Notice{NoticeKind::certificate, &target,
                                certificate_mail(target, *soonest, check.left), "", now});
  plan.warning = CertificateWarning{certificate_host(*soonest), soonest->not_after, *check.mail};
}

// The result points into the given vector, so it is valid only until that vector changes or goes
// away. Null means no such notice.
const Notice* find_notice(const std::vector<Notice>& notices, bool alert) {
  const auto found = std::ranges::find_if(
      notices, [alert](const Notice& notice) { return notice.is_alert() == alert; });
  return found == notices.end() ? nullptr : &*found;
}

}  // namespace

NoticeKind notice_kind(AlertKind kind) {
  switch (kind) {
    case AlertKind::down:
      return NoticeKind::down;
    case AlertKind::online:
      return NoticeKind::online;
    case AlertKind::reminder:
      return NoticeKind::reminder;
  }
  // Reached only by a value outside the enumerators. The switch has no default label, so a
  // compiler can still point out an unhandled new kind.
  return NoticeKind::down;
}

std::optional<AlertConfig> alert_for(const MonitorTarget& target, AlertKind kind) {
  return alert_text(target, notice_kind(kind));
}

const Notice* TargetPlan::alert() const { return find_notice(notices, true); }

const Notice* TargetPlan::certificate() const { return find_notice(notices, false); }

TargetPlan plan_target(const MonitorTarget& target, const UrlState* previous,
                       const CheckOutcome& outcome, const PlanOptions& options, UtcTime now,
                       Turn turn) {
  TargetPlan plan{decide(previous, outcome, options.policy, now, turn), {}};
  plan.decision.record.slow_ms = slow_ms(outcome);
  if (const std::optional<AlertKind> kind = plan.decision.alert) {
    // Without a text no notice is made, yet decision.alert stays set, so a caller must look at the
    // notices to learn what is sent.
    if (std::optional<AlertConfig> text = alert_for(target, *kind)) {
      plan.notices.push_back(Notice{notice_kind(*kind), &target, std::move(*text), outcome.detail,
                                    now, plan.decision.down_since});
    }
  }
  plan_certificate(target, previous, outcome, options.cert_warn_days, now, plan);
  return plan;
}

}  // namespace siteward
