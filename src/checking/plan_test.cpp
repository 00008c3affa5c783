/*
 * Checks plan_target as a pure function, with a fixed clock and hand-built records and outcomes.
 * The first test runs a table of up, down, reminder, slow and certificate cases and compares the
 * notices as short strings made by said. The second looks closely at one certificate warning, at
 * the memory it leaves in the record, and at the switch that turns warnings off.
 */
#include "checking/plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace siteward {
namespace {

using namespace std::chrono_literals;

const UtcTime kNow{1'700'000'000s};
const UtcTime kSince = kNow - 9h;
const CheckOutcome kUp{true, "HEAD returned HTTP 200 OK"};
const CheckOutcome kDown{false, "HEAD returned HTTP 503"};

MonitorTarget target(bool online_alert) {
  MonitorTarget t{"Shop", "https://shop.test/", {"Shop down", {"ops@example.com"}, "Down."}, {}};
  if (online_alert) {
    t.online_alert = AlertConfig{"Shop up", {"ops@example.com"}, "Up."};
  }
  return t;
}

// What a plan comes to, in words: "kind subject (detail) [since]" per notice.
std::vector<std::string> said(const TargetPlan& plan) {
  std::vector<std::string> lines;
  for (const Notice& notice : plan.notices) {
    // A non-fatal check, because GoogleTest's fatal assertions can only be used in functions
    // returning void.
    EXPECT_EQ(notice.detected, kNow);
    lines.push_back(std::string(notice_kind_name(notice.kind)) + " " + notice.message.subject +
                    " (" + notice.detail + ")" + (notice.down_since == kSince ? " [since]" : ""));
  }
  return lines;
}

TEST(PlanTest, NoticesInTheOrderTheyGoOut) {
  const UrlState up{true, kNow - 5min, "before"};
  // Both trailing times, 9 and 5 hours back, are older than the 4 hours of remind_every below, so
  // a check that is still down is due a reminder.
  const UrlState down{false, kNow - 5min, "before", std::nullopt, kSince, kNow - 5h};
  CheckOutcome expiring = kDown;
  // Three days and one hour are left: inside the 7-day warning span, and worded as "3 days" with
  // the spare hour dropped. Port 443 does not show in the subject.
  expiring.certificates = {{"shop.test", 443, kNow + 3 * 24h + 1h, "CN=CA"}};
  CheckOutcome slow = kUp;
  slow.slow = 2500ms;
  struct Case {
    const char* name;
    const UrlState* previous;
    CheckOutcome outcome;
    bool online_alert;
    std::vector<std::string> notices;
  };
  const std::vector<Case> cases = {
      {"up, never seen", nullptr, kUp, true, {}},
      {"down, never seen", nullptr, kDown, true, {"down Shop down (HEAD returned HTTP 503)"}},
      {"still up", &up, kUp, true, {}},
      {"back up", &down, kUp, true, {"online Shop up (HEAD returned HTTP 200 OK) [since]"}},
      {"back up without an online alert", &down, kUp, false, {}},
      {"reminder due",
       &down,
       kDown,
       true,
       {"reminder Still down: Shop down (HEAD returned HTTP 503) [since]"}},
      {"down, certificate expiring",
       &up,
       expiring,
       true,
       {"down Shop down (HEAD returned HTTP 503)",
        "certificate Certificate of shop.test expires in 3 days ()"}},
      {"slow", &up, slow, true, {}},
  };
  // The table depends on these values: 4h makes the reminder due, and 7 days takes in the
  // certificate with 3 days left.
  const PlanOptions options{.policy = {.remind_every = 4h}, .cert_warn_days = 7};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The plan's notices hold a pointer to this target, so it is declared before the plan and
    // lives through the checks below.
    const MonitorTarget t = target(c.online_alert);
    const TargetPlan plan = plan_target(t, c.previous, c.outcome, options, kNow);
    EXPECT_EQ(said(plan), c.notices);
    EXPECT_EQ(plan.decision.record.online, c.outcome.online);
    EXPECT_EQ(plan.decision.record.slow_ms,
              c.outcome.slow ? std::optional<std::uint32_t>(2500) : std::nullopt);
    // An alert may be decided without a notice to send: "back up without an online alert" has a
    // decision but a null alert(). The right-hand side holds for the table because its down cases
    // all define the online alert too.
    EXPECT_EQ(plan.alert() != nullptr, plan.decision.alert.has_value() && c.online_alert);
    for (const Notice& notice : plan.notices) {
      EXPECT_EQ(notice.target, &t);
    }
  }
}

TEST(PlanTest, ACertificateWarningNamesWhatItWarnsOfAndIsRemembered) {
  const MonitorTarget t = target(true);
  CheckOutcome outcome = kUp;
  const UtcTime expiry = kNow + 5h;
  // Two certificates are given, and the one with 5 hours left must win over the one with 40 days.
  // Its port 8443 is not the https default, so it becomes part of the host name in the subject and
  // in the warning.
  outcome.certificates = {{"shop.test", 8443, expiry, "CN=CA"},
                          {"cdn.test", 443, kNow + 40 * 24h, "CN=CA"}};
  const TargetPlan plan =
      plan_target(t, nullptr, outcome, {.policy = {}, .cert_warn_days = 7}, kNow);
  // Fatal, since the lines below dereference the pointer.
  ASSERT_NE(plan.certificate(), nullptr);
  EXPECT_EQ(plan.alert(), nullptr);
  EXPECT_EQ(plan.certificate()->message.subject,
            "Certificate of shop.test:8443 expires in 5 hours");
  EXPECT_EQ(plan.certificate()->message.recipients, t.down_alert.recipients);
  EXPECT_EQ(plan.warning, (CertificateWarning{"shop.test:8443", expiry, CertStage::last_day}));
  EXPECT_EQ(plan.decision.record.cert_warned, (CertWarned{expiry, CertStage::last_day}));

  // The same outcome with a span of 0 yields no notice and no warning, although the certificate
  // has only 5 hours left.
  const TargetPlan off =
      plan_target(t, nullptr, outcome, {.policy = {}, .cert_warn_days = 0}, kNow);
  EXPECT_TRUE(off.notices.empty());
  EXPECT_EQ(off.warning, std::nullopt);
}

}  // namespace
}  // namespace siteward
