/*
 * Checks the warning decision with a table and the texts against literal strings. Each row gives
 * what was remembered, how long the certificate still runs and the option, and compares the whole
 * CertCheck, so it also shows that nothing else was set. The present time is fixed at kNow and
 * passed in, which makes exact edges such as 14 days testable.
 */
#include "checking/cert_warning.h"

#include <gtest/gtest.h>

#include <vector>

namespace siteward {
namespace {

using namespace std::chrono_literals;
using std::chrono::days;

const UtcTime kNow{1'700'000'000s};

PeerCertificate expiring_in(UtcTime::duration left, unsigned port = 443) {
  return {"example.com", port, kNow + left, "CN=Test CA,O=Example"};
}

TEST(CheckCertificate, Table) {
  constexpr auto kWindow = CertStage::window;
  constexpr auto kLastDay = CertStage::last_day;
  // The expiry that expiring_in(days(3) + 5h) produces. Rows whose `previous` holds it are about
  // the same certificate, since the expiry time is what tells certificates apart.
  const UtcTime soon = kNow + days(3) + 5h;
  const std::optional<CertWarned> none;
  struct Case {
    const char* what;
    std::optional<CertWarned> previous;
    std::optional<UtcTime::duration> left;  // none: the probe saw no certificate
    unsigned warn_days;
    CertCheck expected;
  };
  // The expected braces fill CertCheck in declaration order: in_window, days_left, mail, warned.
  // With an option of 14, exactly days(14) left is still outside the window, while 20h left gives
  // 0 whole days and the last_day stage.
  const std::vector<Case> cases = {
      {"option off", CertWarned{soon, kWindow}, days(3) + 5h, 0, {}},
      {"outside the window", none, days(20), 14, {}},
      {"exactly at the window's edge", none, days(14), 14, {}},
      {"entering the window",
       none,
       days(3) + 5h,
       14,
       {true, 3, kWindow, CertWarned{soon, kWindow}}},
      {"already warned",
       CertWarned{soon, kWindow},
       days(3) + 5h,
       14,
       {true, 3, std::nullopt, CertWarned{soon, kWindow}}},
      {"last day after the window's mail",
       CertWarned{kNow + 20h, kWindow},
       20h,
       14,
       {true, 0, kLastDay, CertWarned{kNow + 20h, kLastDay}}},
      {"last day already warned",
       CertWarned{kNow + 20h, kLastDay},
       20h,
       14,
       {true, 0, std::nullopt, CertWarned{kNow + 20h, kLastDay}}},
      {"first seen on its last day: one mail",
       none,
       20h,
       14,
       {true, 0, kLastDay, CertWarned{kNow + 20h, kLastDay}}},
      {"renewed, still in the window",
       CertWarned{kNow + 20h, kLastDay},
       days(3) + 5h,
       14,
       {true, 3, kWindow, CertWarned{soon, kWindow}}},
      {"renewed, outside the window: forgotten",
       CertWarned{kNow + 20h, kLastDay},
       days(90),
       14,
       {}},
      {"same certificate, window made smaller",
       CertWarned{soon, kWindow},
       days(3) + 5h,
       2,
       {false, 0, std::nullopt, CertWarned{soon, kWindow}}},
      {"no certificate seen: remembered",
       CertWarned{soon, kWindow},
       std::nullopt,
       14,
       {false, 0, std::nullopt, CertWarned{soon, kWindow}}},
      {"no certificate, nothing warned", none, std::nullopt, 14, {}},
      {"past its expiry: no negative days",
       none,
       -1h,
       14,
       {true, 0, kLastDay, CertWarned{kNow - 1h, kLastDay}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Stays empty when the row has no `left`, as after a failed request.
    std::optional<PeerCertificate> seen;
    if (c.left) {
      seen = expiring_in(*c.left);
    }
    EXPECT_EQ(check_certificate(c.previous, seen, c.warn_days, kNow), c.expected);
  }
}

TEST(CertificateHost, NamesThePortUnlessItIs443) {
  EXPECT_EQ(certificate_host(expiring_in(1h)), "example.com");
  EXPECT_EQ(certificate_host(expiring_in(1h, 8443)), "example.com:8443");
  // The host is used as it stands, so an IPv6 address must already carry its brackets.
  EXPECT_EQ(certificate_host(PeerCertificate{"[::1]", 4443, kNow, ""}), "[::1]:4443");
}

TEST(CertificateTexts, LogLineSubjectAndText) {
  // The texts take the day count as an argument and do not derive it from this expiry time, so the
  // 3 below is just what is passed in.
  const PeerCertificate certificate{"example.com", 8443, UtcTime{1'700'300'000s}, "CN=Test CA"};
  const MonitorTarget target{
      "Shop", "https://example.com:8443/", {"Down", {"a@x.org", "b@x.org"}, "b"}, std::nullopt};

  // The same expiry time is written with Z in the log line and with +00:00 in the mail.
  EXPECT_EQ(certificate_log_line(certificate, 3),
            "certificate of example.com:8443 expires 2023-11-18T09:33:20Z (in 3 days)");
  const AlertConfig mail = certificate_mail(target, certificate, 3);
  EXPECT_EQ(mail.subject, "Certificate of example.com:8443 expires in 3 days");
  EXPECT_EQ(mail.recipients, target.down_alert.recipients);
  EXPECT_EQ(mail.body,
            "The certificate of example.com:8443 expires in 3 days.\n\n"
            "URL: https://example.com:8443/\nMonitor target: Shop\nHost: example.com:8443\n"
            "Expires: 2023-11-18T09:33:20+00:00\nIssuer: CN=Test CA\n");
}

}  // namespace
}  // namespace siteward
