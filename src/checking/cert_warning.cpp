/*
 * Decides whether a certificate close to its expiry calls for a mail, and words the log line and
 * the mail. check_certificate compares the certificate with the memory it is handed and returns
 * the new memory, which the caller must store and pass in next time, or the same warning would go
 * out again. No clock is read and no state is kept here: the current time and the memory come in
 * as arguments.
 */
#include "checking/cert_warning.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace siteward {
namespace {

constexpr unsigned kHttpsPort = 443;

std::string count_of(std::int64_t count, std::string_view unit) {
  return fmt::format("{} {}{}", count, unit, count == 1 ? "" : "s");
}

}  // namespace

// Of several with the same expiry the first one seen is returned. An empty list makes min_element
// return end(), which must not be dereferenced.
std::optional<PeerCertificate> soonest_expiring(const std::vector<PeerCertificate>& seen) {
  const auto first = std::ranges::min_element(
      seen,
      [](const PeerCertificate& a, const PeerCertificate& b) { return a.not_after < b.not_after; });
  return first == seen.end() ? std::nullopt : std::optional(*first);
}

UtcTime::duration time_left(const PeerCertificate& certificate, UtcTime now) {
  return std::max(elapsed(now, certificate.not_after), UtcTime::duration::zero());
}

bool expires_within(const PeerCertificate& certificate, unsigned warn_days, UtcTime now) {
  // An expired certificate has a negative span and so counts as inside the window; without the
  // test for 0 it would do so even with the option off. The comparison is strict: exactly 14 days
  // left is outside a window of 14.
  return warn_days > 0 && elapsed(now, certificate.not_after) < std::chrono::days(warn_days);
}

CertCheck check_certificate(const std::optional<CertWarned>& previous,
                            const std::optional<PeerCertificate>& certificate, unsigned warn_days,
                            UtcTime now) {
  CertCheck check{.warned = previous};
  if (!certificate || !expires_within(*certificate, warn_days, now)) {
    return check;
  }
  check.in_window = true;
  check.left = time_left(*certificate, now);
  if (previous && certificate->not_after < previous->not_after) {
    return check;  // older than one already warned about: not a renewal
  }
  const bool same = previous && previous->not_after == certificate->not_after;
  const CertStage due = check.left < std::chrono::days(1) ? CertStage::last_day : CertStage::window;
  // Relies on window sorting before last_day in CertStage. A certificate remembered at window with
  // 20 hours left is due last_day and gets a mail; next cycle the stages are equal and it gets
  // none. previous is read only when same holds, which implies that it has a value.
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

std::string expiry_in_words(UtcTime::duration left) {
  using std::chrono::floor;
  if (left < std::chrono::hours(1)) {
    return "in less than an hour";
  }
  // The cut is at two days because spans are rounded down: 30 hours told in days would read as 1
  // day.
  if (left < std::chrono::days(2)) {
    return "in " + count_of(floor<std::chrono::hours>(left).count(), "hour");
  }
  return "in " + count_of(floor<std::chrono::days>(left).count(), "day");
}

std::string certificate_log_line(const PeerCertificate& certificate, UtcTime::duration left) {
  return fmt::format("certificate of {} expires {} ({})", certificate_host(certificate),
                     format_rfc3339(certificate.not_after, UtcOffset::zulu), expiry_in_words(left));
}

AlertConfig certificate_mail(const MonitorTarget& target, const PeerCertificate& certificate,
                             UtcTime::duration left) {
  const std::string host = certificate_host(certificate);
  const std::string when = expiry_in_words(left);
  return AlertConfig{
      .subject = fmt::format("Certificate of {} expires {}", host, when),
      .recipients = target.down_alert.recipients,
      .body = fmt::format("The certificate of {} expires {}.\n\nURL: {}\nMonitor target: {}\n"
                          "Host: {}\nExpires: {}\nIssuer: {}\n",
                          host, when, target.url, target.name, host,
                          format_rfc3339(certificate.not_after, UtcOffset::plus_zero),
                          certificate.issuer)};
}

}  // namespace siteward
