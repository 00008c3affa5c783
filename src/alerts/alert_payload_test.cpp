/*
 * Checks how an alert becomes what the channels beside mail send: the webhook's JSON, a title
 * header line, the command's environment, and the payload built from a notice. The first three
 * tests start from one complete sample alert, change just the members they are about, and compare
 * the output with literal text. The last goes a step back and builds payloads from notices with
 * payload_of. All times derive from one fixed instant, so no result depends on the clock.
 */
#include "alerts/alert_payload.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <vector>

namespace siteward {
namespace {

const UtcTime kDetected{std::chrono::seconds(1'740'816'942)};  // 2025-03-01T08:15:42Z

// A fresh alert for each caller, so a test can alter its own without touching another's. The
// outage starts five minutes before detection, at 08:10:42.
AlertPayload down_alert() {
  return AlertPayload{"down",
                      "https://example.com/",
                      "Example",
                      "Example down",
                      "It stopped.\n\nURL: https://example.com/\n",
                      "HEAD returned HTTP 503",
                      kDetected,
                      kDetected - std::chrono::minutes(5)};
}

TEST(AlertPayloadTest, JsonHoldsEveryFieldAndNullForWhatIsAbsent) {
  AlertPayload notice = down_alert();
  notice.kind = "certificate";
  notice.detail.reset();
  notice.down_since.reset();
  struct Case {
    AlertPayload alert;
    nlohmann::json expected;
  };
  const std::vector<Case> cases = {
      {down_alert(),
       {{"kind", "down"},
        {"url", "https://example.com/"},
        {"name", "Example"},
        {"subject", "Example down"},
        {"text", "Example down: https://example.com/ (HEAD returned HTTP 503)"},
        {"content", "Example down: https://example.com/ (HEAD returned HTTP 503)"},
        {"detail", "HEAD returned HTTP 503"},
        {"detected", "2025-03-01T08:15:42Z"},
        {"down_since", "2025-03-01T08:10:42Z"}}},
      {notice,
       {{"kind", "certificate"},
        {"url", "https://example.com/"},
        {"name", "Example"},
        {"subject", "Example down"},
        {"text", "Example down: https://example.com/"},
        {"content", "Example down: https://example.com/"},
        {"detail", nullptr},
        {"detected", "2025-03-01T08:15:42Z"},
        {"down_since", nullptr}}},
  };
  for (const Case& c : cases) {
    const std::string body = webhook_json(c.alert);
    // Parsed objects compare equal whatever the order of their members, so the raw text is looked
    // at separately for the leading kind.
    EXPECT_EQ(nlohmann::json::parse(body), c.expected) << body;
    EXPECT_TRUE(body.starts_with("{\"kind\":")) << "members in their documented order";
  }
}

// A header ends at a line break, so a subject with one could add a header of its own. Each of the
// two characters becomes a space, hence the two spaces in the expected line.
TEST(AlertPayloadTest, TitleHeaderCannotBeSplitByLineBreaks) {
  AlertPayload alert = down_alert();
  alert.subject = "Down\r\nX-Evil: 1";
  EXPECT_EQ(title_header(alert), "Title: Down  X-Evil: 1");
}

TEST(AlertPayloadTest, CommandEnvironmentNamesEveryFact) {
  AlertPayload alert = down_alert();
  alert.down_since.reset();
  // The length is passed because a plain literal would stop at the NUL and leave "Ex". The NUL has
  // to go, since an environment entry ends at the first one; the expected name is "Example".
  alert.name = std::string("Ex\0ample", 8);
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // The comparison covers order too. An absent outage start gives an empty variable, not a missing
  // one.
  EXPECT_EQ(command_environment(alert), (Pairs{{"SITEWARD_KIND", "down"},
                                               {"SITEWARD_URL", "https://example.com/"},
                                               {"SITEWARD_NAME", "Example"},
                                               {"SITEWARD_SUBJECT", "Example down"},
                                               {"SITEWARD_DETAIL", "HEAD returned HTTP 503"},
                                               {"SITEWARD_DETECTED", "2025-03-01T08:15:42Z"},
                                               {"SITEWARD_DOWN_SINCE", ""}}));
}

// A channel beside mail says what the mail would: an alert's text is the
// mail's, a certificate notice's its own body.
TEST(AlertPayloadTest, ANoticeSaysWhatItsMailWould) {
  const MonitorTarget target{"Example", "https://example.com/",
                             AlertConfig{"Example down", {"ops@example.com"}, "It stopped."},
                             std::nullopt};
  const UtcTime since = kDetected - std::chrono::minutes(5);
  // The notices hold the address of target, so it has to outlive them.
  const Notice alert{NoticeKind::reminder,     &target,   target.down_alert,
                     "HEAD returned HTTP 503", kDetected, since};
  // No outage start is given and the detail is empty; the payload is expected to hold nullopt for
  // both, which the JSON then shows as null.
  const Notice certificate{NoticeKind::certificate, &target,
                           AlertConfig{"Certificate of example.com expires in 5 days",
                                       {"ops@example.com"},
                                       "The certificate of example.com expires in 5 days.\n"},
                           "", kDetected};
  struct Case {
    const Notice* notice;
    AlertPayload expected;
  };
  const std::vector<Case> cases = {
      {&alert,
       {"reminder", "https://example.com/", "Example", "Example down",
        "It stopped.\n\nURL: https://example.com/\nMonitor target: Example\n"
        "Detected: 2025-03-01T08:15:42+00:00\n"
        "Down since: 2025-03-01T08:10:42+00:00 (5 min)\nReason: HEAD returned HTTP 503\n",
        "HEAD returned HTTP 503", kDetected, since}},
      {&certificate,
       {"certificate", "https://example.com/", "Example",
        "Certificate of example.com expires in 5 days",
        "The certificate of example.com expires in 5 days.\n", std::nullopt, kDetected,
        std::nullopt}},
  };
  for (const Case& c : cases) {
    const AlertPayload payload = payload_of(*c.notice);
    SCOPED_TRACE(payload.kind);
    // Compared member by member, so that a failure names the one that differs.
    EXPECT_EQ(payload.kind, c.expected.kind);
    EXPECT_EQ(payload.url, c.expected.url);
    EXPECT_EQ(payload.name, c.expected.name);
    EXPECT_EQ(payload.subject, c.expected.subject);
    EXPECT_EQ(payload.text, c.expected.text);
    EXPECT_EQ(payload.detail, c.expected.detail);
    EXPECT_EQ(payload.detected, c.expected.detected);
    EXPECT_EQ(payload.down_since, c.expected.down_since);
  }
}

}  // namespace
}  // namespace siteward
