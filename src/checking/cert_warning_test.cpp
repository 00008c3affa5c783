/*
 * Checks the warning decision on its own, then over a series of cycles, and last the wording of
 * hosts, times and mails. Certificates are built around one fixed instant that is also passed in
 * as the current time, so the results do not depend on when the tests run. The series test hands
 * the memory returned by one call to the next, as a caller has to; the table test gives each row
 * its own memory instead.
 */
#include "checking/cert_warning.h"

#include <gtest/gtest.h>

#include <vector>

namespace siteward {
namespace {

using namespace std::chrono_literals;
using std::chrono::days;

const UtcTime kNow{1'700'000'000s};

// A negative left makes a certificate that has already expired.
PeerCertificate expiring_in(UtcTime::duration left, unsigned port = 443) {
  return {"example.com", port, kNow + left, "CN=Test CA,O=Example"};
}

// Results are compared whole, so a row also pins the fields it does not name: an expected {} means
// outside the window, no time left, no mail and nothing remembered.
TEST(CheckCertificate, Table) {
  constexpr auto kWindow = CertStage::window;
  constexpr auto kLastDay = CertStage::last_day;
  // Must be the very instant that expiring_in(days(3) + 5h) produces, because a certificate is
  // recognised as the same one by an equal expiry time.
  const UtcTime soon = kNow + days(3) + 5h;
  const std::optional<CertWarned> none;
  struct Case {
    const char* what;
    std::optional<CertWarned> previous;
    std::optional<UtcTime::duration> left;  // none: the probe saw no certificate
    unsigned warn_days;
    CertCheck expected;
  };
  // In the row renewed within the window, 20 hours is remembered at last_day and a certificate
  // with 3 days and 5 hours is seen. It expires later, so it is not the same one, and the mail for
  // the window is due although the later stage was already mailed for the old one. In the row past
  // its expiry, the time left is raised to 0 but the memory keeps the true expiry, an hour back.
  const std::vector<Case> cases = {
      {"option off: remembered as it is",
       CertWarned{soon, kWindow},
       days(3) + 5h,
       0,
       {.warned = CertWarned{soon, kWindow}}},
      {"outside the window", none, days(20), 14, {}},
      {"exactly at the window's edge", none, days(14), 14, {}},
      {"entering the window",
       none,
       days(3) + 5h,
       14,
       {true, days(3) + 5h, kWindow, CertWarned{soon, kWindow}}},
      {"already warned",
       CertWarned{soon, kWindow},
       days(3) + 5h,
       14,
       {true, days(3) + 5h, std::nullopt, CertWarned{soon, kWindow}}},
      {"last day after the window's mail",
       CertWarned{kNow + 20h, kWindow},
       20h,
       14,
       {true, 20h, kLastDay, CertWarned{kNow + 20h, kLastDay}}},
      {"last day already warned",
       CertWarned{kNow + 20h, kLastDay},
       20h,
       14,
       {true, 20h, std::nullopt, CertWarned{kNow + 20h, kLastDay}}},
      {"first seen on its last day: one mail",
       none,
       20h,
       14,
       {true, 20h, kLastDay, CertWarned{kNow + 20h, kLastDay}}},
      {"renewed, still in the window",
       CertWarned{kNow + 20h, kLastDay},
       days(3) + 5h,
       14,
       {true, days(3) + 5h, kWindow, CertWarned{soon, kWindow}}},
      {"renewed, outside the window: the old one stays remembered",
       CertWarned{kNow + 20h, kLastDay},
       days(90),
       14,
       {.warned = CertWarned{kNow + 20h, kLastDay}}},
      {"an older certificate than the one warned about: no mail",
       CertWarned{kNow + days(10), kWindow},
       days(3) + 5h,
       14,
       {true, days(3) + 5h, std::nullopt, CertWarned{kNow + days(10), kWindow}}},
      {"same certificate, window made smaller",
       CertWarned{soon, kWindow},
       days(3) + 5h,
       2,
       {false, {}, std::nullopt, CertWarned{soon, kWindow}}},
      {"no certificate seen: remembered",
       CertWarned{soon, kWindow},
       std::nullopt,
       14,
       {false, {}, std::nullopt, CertWarned{soon, kWindow}}},
      {"no certificate, nothing warned", none, std::nullopt, 14, {}},
      {"past its expiry: no negative time",
       none,
       -1h,
       14,
       {true, {}, kLastDay, CertWarned{kNow - 1h, kLastDay}}},
      {"far beyond any window (the latest time there is)", none, UtcTime::max() - kNow, 3650, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Stays empty for the rows without a time left, which stand for a probe that saw no
    // certificate.
    std::optional<PeerCertificate> seen;
    if (c.left) {
      seen = expiring_in(*c.left);
    }
    EXPECT_EQ(check_certificate(c.previous, seen, c.warn_days, kNow), c.expected);
  }
}

// Two certificates presented in turn, by backends in the middle of a
// rollout, across cycles: each certificate and stage is mailed once.
TEST(CheckCertificate, AlternatingCertificatesMailEachOnce) {
  struct Case {
    const char* what;
    UtcTime::duration first;
    UtcTime::duration second;
    std::size_t mails;
  };
  // In the first row the 3-day certificate is mailed, then the 10-day one counts as a renewal and
  // is mailed too; from then on the 3-day one is older than the memory, which makes 2. In the last
  // row the 10-day one comes first, so the 3-day one is never mailed. In the middle row the 90-day
  // one is outside the window and leaves the memory alone.
  const std::vector<Case> cases = {
      {"both in the window", days(3), days(10), 2},
      {"the new one outside it", days(3), days(90), 1},
      {"the new one seen first", days(10), days(3), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::optional<CertWarned> memory;
    std::size_t mails = 0;
    // Ten cycles present each certificate five times, and the current time stands still, so a mail
    // beyond the first for either one would show in the count.
    for (int cycle = 0; cycle < 10; ++cycle) {
      const auto left = cycle % 2 == 0 ? c.first : c.second;
      const CertCheck check = check_certificate(memory, expiring_in(left), 14, kNow);
      mails += check.mail ? 1 : 0;
      // Without this step each cycle would look like the first, and the first row would count 10
      // mails.
      memory = check.warned;
    }
    EXPECT_EQ(mails, c.mails);
  }
}

// The rows sit on both sides of each change in wording, at one hour and at two days, and show that
// spans are rounded down: 4 days and 23 hours reads as 4 days.
TEST(ExpiryInWords, HoursUnderTwoDaysThenDays) {
  const std::vector<std::pair<UtcTime::duration, std::string>> cases = {
      {0s, "in less than an hour"},
      {59min, "in less than an hour"},
      {1h, "in 1 hour"},
      {12h, "in 12 hours"},
      {30h, "in 30 hours"},
      {days(2) - 1s, "in 47 hours"},
      {days(2), "in 2 days"},
      {days(4) + 23h, "in 4 days"},
      {days(3650), "in 3650 days"},
  };
  for (const auto& [left, words] : cases) {
    EXPECT_EQ(expiry_in_words(left), words) << left.count();
  }
}

TEST(CertificateHost, NamesThePortUnlessItIs443) {
  EXPECT_EQ(certificate_host(expiring_in(1h)), "example.com");
  EXPECT_EQ(certificate_host(expiring_in(1h, 8443)), "example.com:8443");
  // The host is printed as it stands, so an IPv6 address has to carry its own brackets to stay
  // apart from the port.
  EXPECT_EQ(certificate_host(PeerCertificate{"[::1]", 4443, kNow, ""}), "[::1]:4443");
}

// The time left is passed in and not worked out from the expiry, so one certificate can be worded
// both as 3 days and as 12 hours.
TEST(CertificateTexts, LogLineSubjectAndText) {
  const PeerCertificate certificate{"example.com", 8443, UtcTime{1'700'300'000s}, "CN=Test CA"};
  const MonitorTarget target{
      "Shop", "https://example.com:8443/", {"Down", {"a@x.org", "b@x.org"}, "b"}, std::nullopt};

  EXPECT_EQ(certificate_log_line(certificate, days(3) + 2h),
            "certificate of example.com:8443 expires 2023-11-18T09:33:20Z (in 3 days)");
  EXPECT_EQ(certificate_log_line(certificate, 12h),
            "certificate of example.com:8443 expires 2023-11-18T09:33:20Z (in 12 hours)");
  EXPECT_EQ(certificate_mail(target, certificate, 12h).subject,
            "Certificate of example.com:8443 expires in 12 hours");
  const AlertConfig mail = certificate_mail(target, certificate, days(3) + 2h);
  EXPECT_EQ(mail.subject, "Certificate of example.com:8443 expires in 3 days");
  EXPECT_EQ(mail.recipients, target.down_alert.recipients);
  // The mail writes the expiry with +00:00 where the log line ends it in Z.
  EXPECT_EQ(mail.body,
            "The certificate of example.com:8443 expires in 3 days.\n\n"
            "URL: https://example.com:8443/\nMonitor target: Shop\nHost: example.com:8443\n"
            "Expires: 2023-11-18T09:33:20+00:00\nIssuer: CN=Test CA\n");
}

}  // namespace
}  // namespace siteward
