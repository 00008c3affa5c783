#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "checking/outcome.h"
#include "common/time.h"
#include "state/state_file.h"
#include "targets/config.h"

namespace siteward {

// What one cycle does about the certificate of one probed target.
struct CertCheck {
  bool in_window = false;              // the WARN line is due (once per host per cycle)
  UtcTime::duration left{};            // until it expires, never below 0
  std::optional<CertStage> mail{};     // the warning mail due, if any
  std::optional<CertWarned> warned{};  // the record's new memory of what was warned

  bool operator==(const CertCheck&) const = default;
};

// Decides from plain values alone. `previous` is what the URL's record
// remembers, `certificate` what this cycle's probe saw (none for http or a
// failed request), `warn_days` the option (0: never warn). A certificate is
// warned about when fewer than `warn_days` days remain: one mail on entering
// that window and one more when less than a day remains. Only a certificate
// that expires later than the one warned about is a renewal and starts
// afresh; an earlier one (backends that present old and new certificates in
// turn) gets no mail, so each certificate and stage is mailed at most once.
// What was warned is never forgotten here: without a certificate, outside
// the window or with the option off, the memory is kept as it is.
[[nodiscard]] CertCheck check_certificate(const std::optional<CertWarned>& previous,
                                          const std::optional<PeerCertificate>& certificate,
                                          unsigned warn_days, UtcTime now);

// The certificate that expires first among those a probe saw, if any.
[[nodiscard]] std::optional<PeerCertificate> soonest_expiring(
    const std::vector<PeerCertificate>& seen);

// The host as the warning names it: with its port unless that is 443.
[[nodiscard]] std::string certificate_host(const PeerCertificate& certificate);

// How long until `certificate` expires, never below 0.
[[nodiscard]] UtcTime::duration time_left(const PeerCertificate& certificate, UtcTime now);

// Whether `certificate` expires within `warn_days` days of `now`.
[[nodiscard]] bool expires_within(const PeerCertificate& certificate, unsigned warn_days,
                                  UtcTime now);

// How long until expiry, as people say it: "in 12 hours" under two days
// ("in less than an hour" under one), "in 5 days" beyond.
[[nodiscard]] std::string expiry_in_words(UtcTime::duration left);

// "certificate of {host} expires {time} ({in words})".
[[nodiscard]] std::string certificate_log_line(const PeerCertificate& certificate,
                                               UtcTime::duration left);

// The warning mail to the target's down-alert recipients: subject
// "Certificate of {host} expires {in words}" and a text with the URL, the
// target's name, the host, the expiry time and the issuer.
[[nodiscard]] AlertConfig certificate_mail(const MonitorTarget& target,
                                           const PeerCertificate& certificate,
                                           UtcTime::duration left);

}  // namespace siteward
