/*
 * Turns a probed certificate's expiry time into a decision and into the texts that announce it.
 * check_certificate works on its arguments alone: the caller hands in what the last cycle
 * remembered and must store the returned `warned`, which is what stops a second mail for the same
 * stage. Its `days_left` then goes into the log line and the mail, and both name the host through
 * certificate_host.
 */
#include "checking/cert_warning.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace siteward {
namespace {

constexpr unsigned kHttpsPort = 443;

std::int64_t whole_days(UtcTime::duration left) {
  // Rounds down, so 3 days 5 hours count as 3; one hour past expiry floors to -1 and is raised to
  // 0.
  return std::max<std::int64_t>(0, std::chrono::floor<std::chrono::days>(left).count());
}

}  // namespace

CertCheck check_certificate(const std::optional<CertWarned>& previous,
                            const std::optional<PeerCertificate>& certificate, unsigned warn_days,
                            UtcTime now) {
  if (warn_days == 0) {
    return {};
  }
  if (!certificate) {
    return CertCheck{.warned = previous};  // nothing seen, nothing forgotten
  }
  const bool same = previous && previous->not_after == certificate->not_after;
  // Set before the window test, so a renewed certificate drops the old memory even when it is far
  // from expiry.
  CertCheck check{.warned = same ? previous : std::nullopt};
  const UtcTime::duration left = certificate->not_after - now;
  if (left >= std::chrono::days(warn_days)) {
    return check;
  }
  check.in_window = true;
  check.days_left = whole_days(left);
  const CertStage due = left < std::chrono::days(1) ? CertStage::last_day : CertStage::window;
  // Needs CertStage::window to order before last_day: with 20 hours left, a remembered window mail
  // allows one more, a remembered last_day mail none.
  if (!same || previous->stage < due) {
    check.mail = due;
    check.warned = CertWarned{certificate->not_after, due};
  }
  return check;
}

std::string certificate_host(const PeerCertificate& certificate) {
  if (certificate.port == kHttpsPort) {
    return certificate.host;
  }
  return fmt::format("{}:{}", certificate.host, certificate.port);
}

std::string certificate_log_line(const PeerCertificate& certificate, std::int64_t days_left) {
  return fmt::format("certificate of {} expires {} (in {} days)", certificate_host(certificate),
                     format_rfc3339(certificate.not_after, UtcOffset::zulu), days_left);
}

AlertConfig certificate_mail(const MonitorTarget& target, const PeerCertificate& certificate,
                             std::int64_t days_left) {
  const std::string host = certificate_host(certificate);
  return AlertConfig{
      .subject = fmt::format("Certificate of {} expires in {} days", host, days_left),
      .recipients = target.down_alert.recipients,
      .body = fmt::format(
          "The certificate of {} expires in {} days.\n\nURL: {}\nMonitor target: {}\n"
          "Host: {}\nExpires: {}\nIssuer: {}\n",
          host, days_left, target.url, target.name, host,
          format_rfc3339(certificate.not_after, UtcOffset::plus_zero), certificate.issuer)};
}

}  // namespace siteward
