/*
 * Drives check_configuration and render_check over files in a temporary directory and compares the
 * report, the warnings and the errors they give. The fixture points the target file and the state
 * file into that directory, and its check helper writes the text as urls.md before it runs the
 * check, so a test is little more than a text, some changed Args or environment variables, and the
 * expected words. Environment changes are held by scoped guards and end with the test or the
 * fixture. Successful checks are read through render_check or the warnings, failed ones through
 * the one-line form of the error.
 */
#include "cli/check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace siteward {
namespace {

// Settings lines that come before the first entry. The password is left out, so a check with these
// alone reports no login; a test that wants one sets SMTP_PASSWORD in the environment.
constexpr std::string_view kSettings =
    "SMTP_SERVER=smtp.example.com\nSMTP_PORT=2525\nSMTP_FROM_NAME=Site Watch\n"
    "SMTP_FROM_ADDRESS=watch@example.com\nSMTP_USERNAME=watch\n";

// Two entries that differ on purpose. The first has a name, two recipients and an online alert.
// The second has no name, so its URL stands as its heading, has no online alert, and sets every
// response check that the report prints. A line appended to this text belongs to the second entry.
constexpr std::string_view kEntries =
    "---\n## Shop\nURL: https://shop.example/\nSubject: down\n"
    "To: ops@example.com, Lead <lead@example.com>\nBody:\ngone\n"
    "Online Subject: back\nOnline To: team@example.com\n"
    "---\nURL: http://127.0.0.1:8080/\nSubject: down\nTo: ops@example.com\nBody:\ngone\n"
    "Expect not: Maintenance\n- status: 200-299,401\nExpect: <h1>Welcome</h1>\nSlow: 1500\n";

class CheckTest : public ::testing::Test {
 protected:
  // Only the paths are set here. No state file is made, so a test starts as a first run would, and
  // the history, metrics file and status page keep the defaults of Args.
  void SetUp() override {
    args_.config = dir_.path() / "urls.md";
    args_.state = dir_.path() / "state.json";
  }

  // Writes the target file anew at each call, so one test can check several texts in turn with the
  // same Args.
  Result<CheckFindings> check(std::string_view text) {
    dir_.write("urls.md", text);
    return check_configuration(args_, io_);
  }

  testing::ScopedSmtpEnv env_;
  // Both variables are unset for the whole test, so that values from the shell running the tests
  // cannot change a report or an error. A test that needs one sets it with a local guard, which
  // ends before these do.
  testing::ScopedEnv password_{"SMTP_PASSWORD", std::nullopt};
  testing::ScopedEnv extra_ca_{"SITEWARD_EXTRA_CA_CERTS", std::nullopt};
  testing::TempDir dir_;
  asio::io_context io_;
  Args args_;
};

// The whole report is compared, so the password could not turn up anywhere in it unnoticed. The
// guard must be set before the check: with a username and a password the login line reads "as
// watch" rather than "none".
TEST_F(CheckTest, ReportsSettingsAndEveryTargetButNeverThePassword) {
  const testing::ScopedEnv password("SMTP_PASSWORD", "hunter2-secret");
  auto findings = check(std::string(kSettings) + std::string(kEntries));
  ASSERT_TRUE(findings) << findings.error().one_line();
  const std::string c = args_.config.string();
  const std::string s = args_.state.string();
  // The status list is given as 200-299,401 and printed with a space after the comma. The checks
  // come out in the report's own order, Expect before Expect not, although the entry has them the
  // other way round.
  EXPECT_EQ(render_check(args_, *findings),
            "Target file: " + c +
                "\n"
                "Mail server: smtp.example.com, port 2525, STARTTLS\n"
                "Sender:      Site Watch <watch@example.com>\n"
                "Login:       as watch\n"
                "State file:  " +
                s +
                " (none yet)\n"
                "\n"
                "Shop\n"
                "  URL:          https://shop.example/\n"
                "  Down alert:   to ops@example.com, Lead <lead@example.com>\n"
                "  Online alert: to team@example.com\n"
                "\n"
                "http://127.0.0.1:8080/\n"
                "  URL:          http://127.0.0.1:8080/\n"
                "  Down alert:   to ops@example.com\n"
                "  Online alert: none\n"
                "  Status:       200-299, 401\n"
                "  Expect:       \"<h1>Welcome</h1>\"\n"
                "  Expect not:   \"Maintenance\"\n"
                "  Slow:         over 1500 ms\n"
                "\n"
                "OK: 2 targets would be watched.\n");
}

// The first target falls back on the webhook of the environment, while the second names its own,
// which replaces that one and is marked as such. Of the command only the program is shown, since
// its arguments can hold a token.
TEST_F(CheckTest, NamesEachTargetsChannelsWithTheWebhookRedacted) {
  const testing::ScopedEnv webhook("WEBHOOK_URL", "https://hooks.example/services/T1/B2/s3cret");
  const testing::ScopedEnv alert_command("ALERT_COMMAND", "logger -t siteward --secret-token xyz");
  const testing::ScopedEnv format("WEBHOOK_FORMAT", std::nullopt);
  // The added line follows the last line of the second entry, so the webhook is that target's
  // alone.
  auto findings = check(std::string(kSettings) + std::string(kEntries) +
                        "Webhook: https://push.example/mytopic\n");
  ASSERT_TRUE(findings) << findings.error().one_line();
  const std::string report = render_check(args_, *findings);
  // The first path segment stays readable and the three after it are each redacted, so a reader
  // can still recognise the service.
  EXPECT_NE(report.find("  Online alert: to team@example.com\n"
                        "  Channels:     mail, webhook "
                        "https://hooks.example/services/[redacted]/[redacted]/[redacted] (json), "
                        "command logger\n"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("  Slow:         over 1500 ms\n"
                        "  Channels:     mail, webhook https://push.example/[redacted] (json, this "
                        "target's own), command logger\n"),
            std::string::npos)
      << report;
  // Looks through the whole report, as the two searches above would not notice a secret printed on
  // another line.
  for (const char* secret : {"s3cret", "mytopic", "xyz", "T1"}) {
    EXPECT_EQ(report.find(secret), std::string::npos) << secret;
  }
}

TEST_F(CheckTest, WarnsOfASenderWhoseDomainHasNoDot) {
  // An address literal in brackets passes, as does a domain with a dot. Only the bare host name
  // earns a warning.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"watch@example.com", {}},
      {"watch@[192.0.2.1]", {}},
      {"watch@localhost",
       {"the sender watch@localhost has no dot in its domain: mail servers that require a fully "
        "qualified sender refuse it"}},
  };
  // The check has to succeed for each sender, the last one included: a warning is handed over in
  // the findings and does not turn them into an error.
  for (const auto& [sender, warnings] : cases) {
    auto findings = check("SMTP_SERVER=smtp.example.com\nSMTP_FROM_ADDRESS=" + sender + "\n" +
                          std::string(kEntries));
    ASSERT_TRUE(findings) << sender << ": " << findings.error().one_line();
    EXPECT_EQ(findings->warnings, warnings) << sender;
  }
}

// The remembered URL is not one of the two targets, which shows that the count is of what the
// state file holds. A username without a password gives no login, and the report says which of the
// two is absent.
TEST_F(CheckTest, SaysWhyNoLoginIsMadeAndCountsTheRememberedUrls) {
  dir_.write("state.json",
             R"({"urls": {"http://x/": {"online": true, "last_checked": "2025-03-01T08:15:00Z",
                 "last_detail": "d"}}})");
  args_.dry_run = true;
  auto findings = check(std::string(kSettings) + std::string(kEntries));
  ASSERT_TRUE(findings) << findings.error().one_line();
  const std::string text = render_check(args_, *findings);
  EXPECT_NE(text.find("\nLogin:       none (SMTP_USERNAME is set, SMTP_PASSWORD is not)\n"),
            std::string::npos)
      << text;
  // The dry-run line comes straight after the state file line, so one search covers the end of the
  // one and the start of the other.
  EXPECT_NE(text.find(" (1 URL remembered)\nDry run:     no mail would be sent\n"),
            std::string::npos)
      << text;
}

TEST_F(CheckTest, TheFirstProblemIsTheErrorARunWouldMeet) {
  const std::string settings(kSettings);
  const std::string entries(kEntries);
  struct Case {
    std::string text;
    std::string message;
  };
  // Each text has one problem, running from the mail settings through the entries and their
  // recipients to URLs that the client will not request. Messages that end in a colon and a space
  // stop before the reason, whose wording is left open.
  const std::vector<Case> cases = {
      {entries, "SMTP_SERVER is required"},
      {"SMTP_SERVER=smtp.example.com\nSMTP_PORT=x\n" + entries,
       "SMTP_PORT must be a number: invalid digit found in string"},
      {settings, "no URL entries found in " + args_.config.string()},
      {settings + "---\nURL: http://a/\nTo: ops@example.com\nBody:\nb\n",
       "missing Subject field for http://a/"},
      {settings + "---\nURL: http://a/\nSubject: s\nTo: ops@example.com\n",
       "missing Body for http://a/"},
      {settings + "---\nURL: http://a/\nSubject: s\nTo: ops at example\nBody:\nb\n",
       "the down alert for http://a/ cannot be sent: invalid recipient email address: ops at "
       "example: "},
      {settings + "---\nURL: http://a/\nSubject: s\nTo: ops@example.com\nBody:\nb\nOnline Subject: "
                  "up\nOnline To: team;lead@example.com\n",
       "the online alert for http://a/ cannot be sent: invalid recipient email address: "
       "team;lead@example.com: "},
      {"SMTP_SERVER=smtp.example.com\nSMTP_FROM_ADDRESS=not an address\n" + entries,
       "SMTP_FROM_ADDRESS is not a valid email address: "},
      {settings + "---\nURL: http://::1:18080/\nSubject: s\nTo: ops@example.com\nBody:\nb\n",
       "http://::1:18080/ cannot be requested: a cycle would find it DOWN (builder error): an "
       "IPv6 address must be written in brackets, the port after them, as in "
       "http://[::1]:8080/"},
      {settings + "---\nURL: ftp://files.example/\nSubject: s\nTo: ops@example.com\nBody:\nb\n",
       "ftp://files.example/ cannot be requested: a cycle would find it DOWN (builder error): "
       "only http and https URLs can be checked"},
      {settings + "---\nURL: example.com/health\nSubject: s\nTo: ops@example.com\nBody:\nb\n",
       "example.com/health cannot be requested: a cycle would find it DOWN (builder error): it "
       "is not an absolute http or https URL"},
  };
  // The variables cleared at the end of each round are those whose values differ between the
  // cases, so that no setting of one text can carry over into the next.
  for (const Case& c : cases) {
    auto findings = check(c.text);
    ASSERT_FALSE(findings) << c.text;
    EXPECT_TRUE(findings.error().one_line().starts_with(c.message)) << findings.error().one_line();
    ::unsetenv("SMTP_SERVER");
    ::unsetenv("SMTP_PORT");
    ::unsetenv("SMTP_FROM_ADDRESS");
  }
}

TEST_F(CheckTest, ABrokenStateFileOrExtraCaFileStopsIt) {
  const std::string text = std::string(kSettings) + std::string(kEntries);
  // Valid JSON without the urls field: a state file that is there but cannot be understood stops
  // the check, whereas an absent one is just reported as "none yet".
  dir_.write("state.json", "{}");
  auto findings = check(text);
  ASSERT_FALSE(findings);
  EXPECT_EQ(findings.error().one_line(), "failed to parse " + args_.state.string() +
                                             ": missing field `urls` at line 1 column 2");

  // The broken state file has to go, so that the CA file is the one problem left for the second
  // check.
  std::filesystem::remove(args_.state);
  const testing::ScopedEnv ca("SITEWARD_EXTRA_CA_CERTS", (dir_.path() / "none.pem").string());
  findings = check(text);
  ASSERT_FALSE(findings);
  EXPECT_TRUE(findings.error().one_line().starts_with("failed to build HTTP client: "))
      << findings.error().one_line();
}

// A run that cannot save mails the same alert at every cycle; --check tries
// each directory a run writes into.
TEST_F(CheckTest, ADirectoryARunCannotWriteIntoStopsIt) {
  const std::string text = std::string(kSettings) + std::string(kEntries);
  const std::string d = dir_.path().string();
  // A regular file that the history case uses as if it were a directory, which gives "Not a
  // directory" instead of "No such file or directory".
  const auto file = dir_.write("file", "x");
  struct Case {
    std::function<void(Args&)> set;
    std::string message;
  };
  const std::vector<Case> cases = {
      {[&](Args& a) { a.state = dir_.path() / "missing" / "s.json"; },
       "the state file " + d + "/missing/s.json cannot be written: no file can be made in " + d +
           "/missing: No such file or directory"},
      {[&](Args& a) { a.history = file / "h.db"; },
       "the history " + d + "/file/h.db cannot be written: no file can be made in " + d +
           "/file: Not a directory"},
      {[&](Args& a) { a.metrics_file = dir_.path() / "gone" / "m.prom"; },
       "the metrics file " + d + "/gone/m.prom cannot be written: no file can be made in " + d +
           "/gone: No such file or directory"},
      {[&](Args& a) {
         // The history gets a directory that can be written, so the error can come only from the
         // page's directory.
         a.history = dir_.path() / "h.db";
         a.html = dir_.path() / "www";
       },
       "the status page cannot be written: no file can be made in " + d +
           "/www: No such file or directory"},
  };
  // Each case changes only some fields, so the Args are put back from this copy before the next
  // one; otherwise an earlier bad path would be reported again.
  const Args plain = args_;
  for (const Case& c : cases) {
    args_ = plain;
    c.set(args_);
    auto findings = check(text);
    ASSERT_FALSE(findings) << c.message;
    EXPECT_EQ(findings.error().one_line(), c.message);
  }
  args_ = plain;
  args_.history = dir_.path() / "h.db";
  // A bare file name has an empty parent path, which must be taken as the current directory and
  // not as one that is absent.
  args_.metrics_file = "m.prom";  // the working directory
  args_.html = dir_.path();
  auto findings = check(text);
  ASSERT_TRUE(findings) << findings.error().one_line();
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "h.db"));
  // Counting the entries shows that the trial files are gone and that neither the history nor the
  // state file was created by the check.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()),
                          std::filesystem::directory_iterator()),
            2)
      << "only urls.md and file";
}

}  // namespace
}  // namespace siteward
