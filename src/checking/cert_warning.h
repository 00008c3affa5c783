#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "checking/outcome.h"
#include "common/time.h"
#include "state/state_file.h"
#include "targets/config.h"

namespace siteward {

// What one cycle does about the certificate of one probed target.
struct CertCheck {
  bool in_window = false;              // the WARN line is due (once per host per cycle)
  std::int64_t days_left = 0;          // whole days until it expires, never below 0
  std::optional<CertStage> mail{};     // the warning mail due, if any
  std::optional<CertWarned> warned{};  // the record's new memory of what was warned

  bool operator==(const CertCheck&) const = default;
};

// Decides from plain values alone. `previous` is what the URL's record
// remembers, `certificate` what this cycle's probe saw (none for http or a
// failed request), `warn_days` the option (0: never warn, remember nothing).
// A certificate is warned about when fewer than `warn_days` days remain: one
// mail on entering that window and one more when less than a day remains;
// another expiry time is another certificate and starts afresh. A probe
// without a certificate keeps what was remembered.
[[nodiscard]] CertCheck check_certificate(const std::optional<CertWarned>& previous,
                                          const std::optional<PeerCertificate>& certificate,
                                          unsigned warn_days, UtcTime now);

// The host as the warning names it: with its port unless that is 443.
[[nodiscard]] std::string certificate_host(const PeerCertificate& certificate);

// "certificate of {host} expires {time} (in {n} days)".
[[nodiscard]] std::string certificate_log_line(const PeerCertificate& certificate,
                                               std::int64_t days_left);

// The warning mail to the target's down-alert recipients: subject
// "Certificate of {host} expires in {n} days" and a text with the URL, the
// target's name, the host, the expiry time and the issuer.
[[nodiscard]] AlertConfig certificate_mail(const MonitorTarget& target,
                                           const PeerCertificate& certificate,
                                           std::int64_t days_left);

}  // namespace siteward
