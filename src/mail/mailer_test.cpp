/*
 * Sends mails through a real Mailer to an SMTP test server on the loopback address and checks both
 * ends: the result and log of the sender, and the events the server recorded. A test starts a
 * server, derives the configuration from its port, builds a Mailer that trusts its CA, and sends
 * through the fixture. That order matters, as each step needs the one before. Servers are declared
 * ahead of their Mailers so that they are still there for the closing QUIT. The tests cover
 * message content, address checks, TLS, login, timeouts, connection reuse and log redaction.
 */
#include "mail/mailer.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <optional>
#include <vector>

#include "common/log.h"
#include "common/time.h"
#include "mail/alert_mail.h"
#include "support/run_coroutine.h"
#include "support/scoped_env.h"
#include "support/smtp_test_server.h"

namespace siteward {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::ScopedEnv;
using testing::SmtpServerOptions;
using testing::SmtpTestServer;

// Several expected log lines and mail texts below spell this URL out, so a change here has to be
// made there too.
const char* const kUrl = "https://example.com/health";

// Recipients come first here because each test has to give them, but AlertConfig is filled by
// position as subject, recipients, body.
AlertConfig alert(std::vector<std::string> recipients, std::string subject = "Site down",
                  std::string body = "The site is down.") {
  return AlertConfig{std::move(subject), std::move(recipients), std::move(body)};
}

// Tests create their Mailers as locals, so these are destroyed before io_, which has to outlive
// them.
class MailerTest : public ::testing::Test {
 protected:
  // User name and password stay unset, so a Mailer built from this does not log in; the login
  // tests set them afterwards.
  static SmtpConfig config_for(const SmtpTestServer& server) {
    SmtpConfig config;
    config.server = "127.0.0.1";
    config.port = server.port();
    config.from_name = "Site Watch";
    config.from_address = "alerts@example.com";
    return config;
  }

  // Builds a Mailer trusting `server`'s CA, as SITEWARD_EXTRA_CA_CERTS does.
  Mailer mailer_for(const SmtpTestServer& server, const SmtpConfig& config,
                    const MailTimeouts& timeouts = {}) {
    // build_mailer loads the trust store, so the variable has to be set before that call. Later
    // sends use the store loaded then and do not need the variable.
    const ScopedEnv extra("SITEWARD_EXTRA_CA_CERTS", server.trusted_ca());
    auto built = build_mailer(config, io_, timeouts);
    // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot stand in a
    // function that returns a Mailer.
    EXPECT_TRUE(built.ok()) << built.error().one_line();
    return std::move(built).value();
  }

  // Runs one send_transition_email and keeps what it logged in log_.
  Result<void> send(std::string_view kind, Mailer* mailer, const SmtpConfig& config,
                    const AlertConfig& alert, const std::string& detail = "HEAD failed") {
    const MonitorTarget target{"Example", kUrl, alert, std::nullopt};
    ::testing::internal::CaptureStdout();
    // The detection time is the moment of the call. A test that needs a fixed time, or an outage
    // start, calls send_transition_email itself.
    Result<void> result = testing::run_coroutine(
        io_, send_transition_email(kind, mailer, config, target, alert, detail, utc_now()));
    // Pushes buffered log output into the capture before it is read.
    std::fflush(stdout);
    // Replaced by each send, so a check of log_ concerns the latest one.
    log_ = ::testing::internal::GetCapturedStdout();
    return result;
  }

  // Messages are indexed in the order the server recorded them. at() throws for a missing one,
  // which fails the test instead of reading past the end.
  static std::string message_data(const SmtpTestServer& server, std::size_t index) {
    return testing::decode_base64(server.events("message").at(index)["data"].get<std::string>());
  }

  // Shared by every Mailer of one test, and run by send() until its coroutine is done.
  asio::io_context io_;
  std::string log_;
};

TEST_F(MailerTest, DeliversTheTransitionMail) {
  const SmtpTestServer server;
  const SmtpConfig config = config_for(server);
  Mailer mailer = mailer_for(server, config);
  // Taken on both sides of the send, since the mail carries a detection time that the test cannot
  // know in advance.
  const UtcTime before = utc_now();
  // One bare address and one with a display name: the envelope must carry just the address of the
  // second, while the To header keeps its name. The body has an indented line and an empty one to
  // show that its layout is kept.
  auto sent = send("down", &mailer, config,
                   alert({"ops@example.com", "Ops Team <team@example.org>"}, "Site down",
                         "First line\n  indented line\n\nlast line"),
                   "HEAD timed out; GET timed out");
  const UtcTime after = utc_now();
  ASSERT_TRUE(sent.ok()) << sent.error().one_line();
  EXPECT_THAT(log_, HasSubstr("sent down alert for https://example.com/health"));

  const auto messages = server.events("message");
  ASSERT_EQ(messages.size(), 1U);
  EXPECT_EQ(messages[0]["mail_from"], "alerts@example.com");
  EXPECT_EQ(messages[0]["rcpt_tos"], nlohmann::json({"ops@example.com", "team@example.org"}));
  EXPECT_TRUE(messages[0]["tls"].get<bool>());
  // The configuration has no credentials, so no login may be tried.
  EXPECT_EQ(server.events("auth").size(), 0U);

  const nlohmann::json mail = testing::inspect_mail(message_data(server, 0));
  ASSERT_FALSE(mail.contains("error")) << mail["error"];
  // Compared as a list, so an extra header, a missing one or another order fails.
  EXPECT_EQ(mail["header_names"], nlohmann::json({"Date", "Message-ID", "From", "To", "Subject",
                                                  "MIME-Version", "Content-Type"}));
  EXPECT_EQ(mail["from"], nlohmann::json::parse(R"([["Site Watch", "alerts@example.com"]])"));
  EXPECT_EQ(mail["to"], nlohmann::json::parse(
                            R"([["", "ops@example.com"], ["Ops Team", "team@example.org"]])"));
  EXPECT_EQ(mail["headers"]["Subject"], "Site down");
  EXPECT_EQ(mail["headers"]["MIME-Version"], "1.0");
  EXPECT_TRUE(mail["date_ok"].get<bool>());
  EXPECT_EQ(mail["content_type"], "multipart/alternative");
  EXPECT_EQ(mail["bare_line_ends"], 0);
  ASSERT_EQ(mail["parts"].size(), 1U);
  const auto& part = mail["parts"][0];
  EXPECT_EQ(part["content_type"], "text/plain");
  EXPECT_EQ(part["charset"], "utf-8");

  const std::string text = part["text"];
  // Ends exactly where the timestamp starts, so that head.size() serves below as the timestamp's
  // offset.
  const std::string head =
      "First line\n  indented line\n\nlast line\n\nURL: https://example.com/health\n"
      "Monitor target: Example\nDetected: ";
  ASSERT_THAT(text, ::testing::StartsWith(head)) << mail.dump();
  // The timestamp runs up to the next line end. The rest of the text is compared from that line
  // end on, so nothing can follow the Reason line unnoticed.
  const std::size_t end = text.find('\n', head.size());
  const std::string detected = text.substr(head.size(), end - head.size());
  EXPECT_EQ(text.substr(end), "\nReason: HEAD timed out; GET timed out\n");
  EXPECT_THAT(detected, ::testing::EndsWith("+00:00"));
  const auto parsed = parse_rfc3339(detected);
  ASSERT_TRUE(parsed.has_value()) << detected;
  // The printed time must keep the precision of utc_now(): one cut to whole seconds could fall
  // before `before`.
  EXPECT_LE(before, *parsed);
  EXPECT_LE(*parsed, after);
}

TEST_F(MailerTest, DownSinceLineGivesTheOutagesStartAndLength) {
  using namespace std::chrono_literals;
  const SmtpTestServer server;
  const SmtpConfig config = config_for(server);
  Mailer mailer = mailer_for(server, config);
  using std::chrono::March;
  // A fixed time, passed straight to send_transition_email, makes the whole text predictable.
  const UtcTime detected =
      std::chrono::sys_days{std::chrono::year{2025} / March / 1} + 8h + 15min + 42s;
  struct Case {
    UtcTime down_since;
    std::string line;
  };
  // In the first row 08:15:42 less 2 h 5 min 30 s is 06:10:12, and the length leaves out the 30
  // seconds. In the second the outage starts an hour after its detection: the start is printed as
  // it is, and the length becomes 0 s.
  const std::vector<Case> cases = {
      {detected - 2h - 5min - 30s, "Down since: 2025-03-01T06:10:12+00:00 (2 h 5 min)\n"},
      // A clock that went back never shows a negative length.
      {detected + 1h, "Down since: 2025-03-01T09:15:42+00:00 (0 s)\n"},
  };
  const AlertConfig down = alert({"ops@example.com"}, "Still down: Site down", "Down.");
  const MonitorTarget target{"Example", kUrl, down, std::nullopt};
  // All cases go to one server, so the case index is also the message index. That holds while
  // every send succeeds, hence the ASSERT.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ASSERT_TRUE(testing::run_coroutine(
        io_, send_transition_email("reminder", &mailer, config, target, down, "HEAD failed",
                                   detected, cases[i].down_since)));
    const nlohmann::json mail = testing::inspect_mail(message_data(server, i));
    EXPECT_EQ(mail["headers"]["Subject"], "Still down: Site down");
    // The outage line belongs between Detected and Reason; comparing the whole text pins its
    // place.
    EXPECT_EQ(mail["parts"][0]["text"],
              "Down.\n\nURL: https://example.com/health\nMonitor target: Example\n"
              "Detected: 2025-03-01T08:15:42+00:00\n" +
                  cases[i].line + "Reason: HEAD failed\n");
  }
}

TEST_F(MailerTest, NonAsciiTextSurvivesTheTrip) {
  const SmtpTestServer server;
  SmtpConfig config = config_for(server);
  // Needs two treatments at once: encoding for the umlaut, and care for the quotes, which have a
  // meaning of their own in a From header.
  config.from_name = "Überwachung \"Nord\"";
  Mailer mailer = mailer_for(server, config);
  // Mixes two-, three- and four-byte-range scripts with a long ASCII tail, so that encoding and
  // folding both have work to do. The parsed header must equal this text again, with nothing lost
  // or added where it was folded.
  const std::string subject =
      "Störung: Dienst nicht erreichbar — サービスが停止しました ❗ and a rather long tail that "
      "must be folded somewhere";
  auto sent = send("down", &mailer, config,
                   alert({"Jürgen Müller <jm@example.com>"}, subject, "Grüße aus Köln"),
                   "Zeitüberschreitung");
  ASSERT_TRUE(sent.ok()) << sent.error().one_line();

  const std::string raw = message_data(server, 0);
  const nlohmann::json mail = testing::inspect_mail(raw);
  ASSERT_FALSE(mail.contains("error")) << mail["error"];
  EXPECT_EQ(mail["headers"]["Subject"], subject);
  EXPECT_EQ(mail["from"][0][0], "Überwachung \"Nord\"");
  EXPECT_EQ(mail["to"][0][0], "Jürgen Müller");
  // 78 characters is the line length recommended for mail, line end not counted.
  EXPECT_LE(mail["longest_line"].get<int>(), 78);
  EXPECT_EQ(mail["parts"][0]["charset"], "utf-8");
  const std::string text = mail["parts"][0]["text"];
  EXPECT_THAT(text, ::testing::StartsWith("Grüße aus Köln\n\nURL: "));
  EXPECT_THAT(text, ::testing::EndsWith("\nReason: Zeitüberschreitung\n"));
  // unsigned char matters: where plain char is signed, a byte of 0x80 or more would be negative
  // and pass the comparison.
  for (const unsigned char c : raw) {
    ASSERT_LT(c, 0x80U) << "raw 8-bit byte on the wire";
  }
}

TEST_F(MailerTest, DefaultOnlineBody) {
  const SmtpTestServer server;
  const SmtpConfig config = config_for(server);
  Mailer mailer = mailer_for(server, config);
  // The body is put together here and handed over as the alert's text. The mail must open with it,
  // followed by a blank line and the details; the check stops at "Detected: " because the time
  // varies.
  const std::string body = std::string(kUrl) + " is back online.";
  auto sent = send("online", &mailer, config, alert({"ops@example.com"}, "Back up", body), "200");
  ASSERT_TRUE(sent.ok()) << sent.error().one_line();
  EXPECT_THAT(log_, HasSubstr("sent online alert for https://example.com/health"));
  const nlohmann::json mail = testing::inspect_mail(message_data(server, 0));
  EXPECT_THAT(mail["parts"][0]["text"].get<std::string>(),
              ::testing::StartsWith("https://example.com/health is back online.\n\nURL: "
                                    "https://example.com/health\nMonitor target: Example\n"
                                    "Detected: "));
}

// A null Mailer is what asks for a dry run. The sender and both recipients are invalid, yet the
// result is a success, so a dry run does not report address errors.
TEST_F(MailerTest, DryRunOnlyLogs) {
  SmtpConfig config;
  config.server = "127.0.0.1";
  config.from_address = "not an address";
  auto sent = send("down", nullptr, config, alert({"nobody", "x@"}));
  ASSERT_TRUE(sent.ok());
  // The expression has to match the whole log, and [^\n] cannot cross a line end, so exactly one
  // line may be logged.
  EXPECT_THAT(log_, ::testing::MatchesRegex("[^\n]* WARN[^\n]* dry run: would send down alert for "
                                            "https://example.com/health\n"));
}

TEST_F(MailerTest, AddressErrorsStopBeforeAnyConnection) {
  struct Case {
    std::string from;
    std::vector<std::string> recipients;
    const char* error;
  };
  // A display name is accepted for a recipient but not for the sender, as the first row shows. In
  // the third row one bad recipient stops the mail although the other is valid. In the last, two
  // addresses in one string are not split but refused at the semicolon.
  const std::vector<Case> cases = {
      {"Alerts <alerts@example.com>",
       {"ops@example.com"},
       "SMTP_FROM_ADDRESS is not a valid email address: invalid character ' ' in local part"},
      {"alerts",
       {"ops@example.com"},
       "SMTP_FROM_ADDRESS is not a valid email address: missing '@'"},
      {"alerts@example.com",
       {"ops@example.com", "ops.example.com"},
       "invalid recipient email address: ops.example.com: missing '@'"},
      {"alerts@example.com",
       {"a@example.com; b@example.com"},
       "invalid recipient email address: a@example.com; b@example.com: invalid character ';' in "
       "domain"},
  };
  const SmtpTestServer server;
  for (const Case& c : cases) {
    SmtpConfig config = config_for(server);
    config.from_address = c.from;
    Mailer mailer = mailer_for(server, config);
    auto sent = send("down", &mailer, config, alert(c.recipients));
    ASSERT_FALSE(sent.ok()) << c.from;
    EXPECT_EQ(sent.error().one_line(), c.error);
    // An address error is returned to the caller and not logged on the way.
    EXPECT_EQ(log_, "");
  }
  // Checked once after the loop: the server is shared, so zero covers all the rows. It also shows
  // that building a Mailer opens no connection.
  EXPECT_EQ(server.events("connect").size(), 0U);
}

// One row of the failure table: how the server misbehaves and what the error must then say. Rows
// that leave out the limits get the defaults.
struct SendFailure {
  const char* name;
  SmtpServerOptions server;
  // cppcheck-suppress unusedStructMember ; read through GetParam()
  const char* cause;  // a part of the transport's reason
  // Cut to seconds for a silent server, so that it fails the send before
  // the test gives up.
  MailTimeouts timeouts{};
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SendFailure. Without it a failing row would be printed as raw bytes.
void PrintTo(const SendFailure& failure, std::ostream* out) { *out << failure.name; }

// The greeting's reason quotes the smaller of the connect and reply limits, here 1 s; the expected
// texts below depend on that.
constexpr MailTimeouts kShort{.connect = std::chrono::seconds(2),
                              .reply = std::chrono::seconds(1),
                              .quit = std::chrono::seconds(1)};

// Derives from MailerTest to reuse its helpers, and adds the row as the parameter.
class MailerFailureTest : public MailerTest, public ::testing::WithParamInterface<SendFailure> {};

TEST_P(MailerFailureTest, FailsTheSend) {
  const SmtpTestServer server(GetParam().server);
  const SmtpConfig config = config_for(server);
  Mailer mailer = mailer_for(server, config, GetParam().timeouts);
  const auto start = std::chrono::steady_clock::now();
  // The second address is the one that the RefusedRecipient row refuses. The first would be
  // accepted, so that row also shows that a single refusal fails the whole send.
  auto sent = send("down", &mailer, config, alert({"ops@example.com", "refused@example.com"}));
  // Bounded by the limits: with the default ones a silent server would hold
  // the send for minutes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().message(), fmt::format("failed to send down alert for {}", kUrl));
  // The chain is fixed: the alert and its URL in the message, then the mail step, then the
  // transport's reason. Just the last depends on the row.
  ASSERT_EQ(sent.error().causes().size(), 2U);
  EXPECT_EQ(sent.error().causes()[0], "failed to send alert email");
  EXPECT_THAT(sent.error().causes()[1], HasSubstr(GetParam().cause));
  // Even a recipient the server accepts gets nothing from a failed send.
  EXPECT_EQ(server.events("message").size(), 0U);
  EXPECT_THAT(log_, Not(HasSubstr("sent")));
}

// Some causes are written by Mailer, such as the missing greeting; others, such as "response
// reading failed", are libcurl's own words and may change with its version. Without credentials
// the login gate lets the transfer pass, so in LoginRequiredButNotSet the refusal comes from the
// server, as the reply to MAIL FROM. The last argument names each test after its row, so the names
// have to be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(
    Rows, MailerFailureTest,
    ::testing::Values(
        SendFailure{"NoStartTls", {.tls = SmtpServerOptions::Tls::none}, "STARTTLS"},
        SendFailure{
            "UntrustedCertificate", {.tls = SmtpServerOptions::Tls::untrusted}, "certificate"},
        SendFailure{"ImplicitTls", {.implicit_tls = true}, "response reading failed"},
        SendFailure{"RefusedRecipient",
                    {.refuse = {"refused@example.com"}},
                    "RCPT failed: 550 for refused@example.com; the server said: 550 5.1.1 "
                    "recipient refused"},
        SendFailure{"LoginRequiredButNotSet",
                    {.user = "alerts:s3cret"},
                    "MAIL failed: 530; the server said: 530 5.7.0 Authentication required"},
        SendFailure{"NeverGreets",
                    {.silent_at = "greeting"},
                    "SMTP server sent no greeting within 1 s",
                    kShort},
        SendFailure{
            "SilentAfterMailFrom", {.silent_at = "mail"}, "server response timeout", kShort}),
    [](const auto& info) { return std::string(info.param.name); });

// A server that cannot be reached costs one time limit per transport (one
// cycle), not one per mail; a refused mail says nothing of the next one.
TEST_F(MailerTest, AServerThatDoesNotAnswerIsTriedOnceARefusalEveryTime) {
  const SmtpTestServer silent({.silent_at = "greeting"});
  const SmtpConfig quiet = config_for(silent);
  Mailer stuck = mailer_for(silent, quiet, kShort);
  // The timeout makes the Mailer store its reason as `unreachable`, which the next send finds
  // before it tries anything.
  ASSERT_FALSE(send("down", &stuck, quiet, alert({"ops@example.com"})));
  const auto again = send("down", &stuck, quiet, alert({"ops@example.com"}));
  ASSERT_FALSE(again);
  // The innermost cause repeats the first failure behind "not tried", so each later mail still
  // reports why.
  EXPECT_EQ(again.error().causes().back(),
            "not tried: the SMTP server failed earlier: SMTP server sent no greeting within 1 s");
  // Still one connection after two sends: the second returned before reaching the network.
  EXPECT_EQ(silent.events("connect").size(), 1U);

  const SmtpTestServer strict({.refuse = {"refused@example.com"}});
  const SmtpConfig config = config_for(strict);
  Mailer mailer = mailer_for(strict, config);
  // A refused recipient is not among the codes that mark the server unreachable, so the same
  // Mailer delivers the next mail.
  ASSERT_FALSE(send("down", &mailer, config, alert({"refused@example.com"})));
  EXPECT_TRUE(send("down", &mailer, config, alert({"ops@example.com"})));
  EXPECT_EQ(strict.events("message").size(), 1U);
}

// The chain of the misnamed certificate is sound: only the check of the host
// name can refuse it.
TEST_F(MailerTest, RefusesACertificateOfTheTrustedCaForAnotherName) {
  struct Case {
    SmtpServerOptions::Tls tls;
    bool delivered;
  };
  // The first row is the control: it shows that a send to "localhost" works with the right
  // certificate, so the failure of the second comes from the certificate's name.
  for (const Case& c : {Case{SmtpServerOptions::Tls::trusted, true},
                        Case{SmtpServerOptions::Tls::misnamed, false}}) {
    const SmtpTestServer server({.tls = c.tls});
    SmtpConfig config = config_for(server);
    // The name given here is what the certificate is checked against; config_for would have set
    // the IP address.
    config.server = "localhost";
    Mailer mailer = mailer_for(server, config);
    auto sent = send("down", &mailer, config, alert({"ops@example.com"}));
    EXPECT_EQ(sent.ok(), c.delivered) << (sent.ok() ? "" : sent.error().one_line());
    EXPECT_EQ(server.events("message").size(), c.delivered ? 1U : 0U);
    // The EXPECT above does not stop the test, so this also makes sure there is an error to read.
    if (!c.delivered && !sent.ok()) {
      ASSERT_EQ(sent.error().causes().size(), 2U);
      EXPECT_THAT(sent.error().causes()[1], HasSubstr("'localhost'"));
    }
  }
}

TEST_F(MailerTest, ServerNameThatIsNoHostFailsOnlyTheSend) {
  SmtpConfig config;
  config.server = "mail.example.com/evil@other";
  config.from_address = "alerts@example.com";
  // Building loads the trust store and does not look at the host name. The first send does, and
  // refuses it because '/' and '@' cannot be part of a host, so no connection is tried and no
  // server is needed here.
  auto built = build_mailer(config, io_);
  ASSERT_TRUE(built.ok());
  auto sent = send("online", &*built, config, alert({"ops@example.com"}));
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error().message(), fmt::format("failed to send online alert for {}", kUrl));
  // at() rather than [], so that an error without causes fails the test with an exception.
  EXPECT_EQ(sent.error().causes().at(0), "failed to send alert email");
}

TEST_F(MailerTest, UnreadableTrustStoreFailsTheBuild) {
  // Has to be in place before build_mailer, which reads the store; a Mailer that was already built
  // would not notice it.
  const ScopedEnv extra("SITEWARD_EXTRA_CA_CERTS", "/nonexistent/ca.pem");
  SmtpConfig config;
  config.server = "mail.example.com";
  auto built = build_mailer(config, io_);
  ASSERT_FALSE(built.ok());
  // This is the context build_mailer puts around an error of the trust store. What went wrong with
  // the store is in the causes, so they must not be empty.
  EXPECT_EQ(built.error().message(), "invalid SMTP server name mail.example.com");
  EXPECT_FALSE(built.error().causes().empty());
}

TEST_F(MailerTest, TwoMailsShareOneConnectionThatEndsWithQuit) {
  const SmtpTestServer server;
  const SmtpConfig config = config_for(server);
  {
    // The inner scope sets the moment at which the Mailer is destroyed, and with it the moment of
    // the QUIT.
    Mailer mailer = mailer_for(server, config);
    ASSERT_TRUE(send("down", &mailer, config, alert({"a@example.com"})).ok());
    ASSERT_TRUE(send("online", &mailer, config, alert({"b@example.com"})).ok());
    // Both mails are out and the connection is still open: QUIT belongs to the Mailer's end, not
    // to a send.
    EXPECT_EQ(server.events("quit").size(), 0U);
  }
  // The server records events on its own time, so the test waits for this one instead of reading
  // at once.
  server.wait_for("quit", 1);
  EXPECT_EQ(server.events("connect").size(), 1U);
  EXPECT_EQ(server.events("message").size(), 2U);
}

TEST_F(MailerTest, ReconnectsWhenTheServerDroppedTheConnection) {
  const SmtpTestServer server({.close_after_message = true});
  const SmtpConfig config = config_for(server);
  Mailer mailer = mailer_for(server, config);
  ASSERT_TRUE(send("down", &mailer, config, alert({"a@example.com"})).ok());
  // Without this wait the second send could start before the server has closed the connection, and
  // the case would not be met reliably.
  server.wait_for("disconnect", 1);
  auto second = send("down", &mailer, config, alert({"b@example.com"}));
  ASSERT_TRUE(second.ok()) << second.error().one_line();
  // Two connections and two messages: the second mail got through on a new connection and was not
  // delivered twice.
  EXPECT_EQ(server.events("connect").size(), 2U);
  EXPECT_EQ(server.events("message").size(), 2U);
}

// A pooled connection that looks alive but that the server drops as soon as
// the next mail begins: the envelope is unanswered, nothing of the mail has
// left, and the send goes again over a new connection.
TEST_F(MailerTest, SendsAgainWhenAPooledConnectionDiesUnanswered) {
  const SmtpTestServer server({.drop_reused = true});
  const SmtpConfig config = config_for(server);
  Mailer mailer = mailer_for(server, config);
  ASSERT_TRUE(send("down", &mailer, config, alert({"a@example.com"})).ok());
  // The pooled connection fails with no new connection made, no reply and no byte of the message
  // read, which is when send() makes its second attempt.
  auto second = send("down", &mailer, config, alert({"b@example.com"}));
  ASSERT_TRUE(second.ok()) << second.error().one_line();
  // Proves that the second mail did start on the old connection; without it the test could pass by
  // simply connecting anew.
  EXPECT_EQ(server.events("dropped").size(), 1U);
  EXPECT_EQ(server.events("connect").size(), 2U);
  const auto messages = server.events("message");
  ASSERT_EQ(messages.size(), 2U);
  // The retry sets the envelope afresh, and the recipient of the first mail must not turn up in
  // it.
  EXPECT_EQ(messages[1]["rcpt_tos"], nlohmann::json({"b@example.com"}));
}

// The mail was accepted before QUIT: a server that never answers QUIT gets
// it all the same, and the transport goes once the QUIT limit is up, not the
// reply limit (five minutes). The limit is cut to a second, so that waiting
// nine times longer than promised shows without a long test.
TEST_F(MailerTest, ReleaseWaitsForTheReplyToQuitNoLongerThanItsLimit) {
  // The README promises 5 s.
  EXPECT_EQ(MailTimeouts{}.quit, std::chrono::seconds(5));
  // The connect and reply limits keep their defaults of 60 s and 300 s, so a release that waited
  // for either would miss the bound below by far.
  const MailTimeouts timeouts{.quit = std::chrono::seconds(1)};
  const SmtpTestServer server({.silent_at = "quit"});
  const SmtpConfig config = config_for(server);
  // Held in an optional so that reset() can destroy it between the two clock readings.
  std::optional<Mailer> mailer = mailer_for(server, config, timeouts);
  ASSERT_TRUE(send("down", &*mailer, config, alert({"a@example.com"})).ok());
  const auto before = std::chrono::steady_clock::now();
  mailer.reset();
  const auto waited = std::chrono::steady_clock::now() - before;
  // 3 s leaves room for a slow machine, yet is below the default QUIT limit of 5 s, so ignoring
  // the configured limit would fail too.
  EXPECT_LT(waited, 3 * timeouts.quit);
  // Shows that the release did send QUIT and was not quick merely because it skipped it.
  server.wait_for("quit", 1);
  EXPECT_EQ(server.events("message").size(), 1U);
}

TEST_F(MailerTest, LogsInOnlyWithBothUserAndPassword) {
  struct Case {
    std::optional<std::string> user;
    std::optional<std::string> password;
    bool delivered;
  };
  // With one of the two missing, the Mailer treats login as not wanted: it sends no AUTH, and the
  // mail fails because this server demands one.
  const std::vector<Case> cases = {
      {"alerts", "s3cret", true},
      {"alerts", std::nullopt, false},
      {std::nullopt, "s3cret", false},
  };
  for (const Case& c : cases) {
    const SmtpTestServer server({.user = "alerts:s3cret"});
    SmtpConfig config = config_for(server);
    config.username = c.user;
    config.password = c.password;
    Mailer mailer = mailer_for(server, config);
    auto sent = send("down", &mailer, config, alert({"ops@example.com"}));
    EXPECT_EQ(sent.ok(), c.delivered) << c.user.value_or("-") << c.password.value_or("-");
    // The rows that fail must do so without a login attempt, not through a rejected one.
    EXPECT_EQ(server.events("auth").size(), c.delivered ? 1U : 0U);
    if (c.delivered) {
      EXPECT_EQ(server.events("auth")[0]["mechanism"], "PLAIN");
      EXPECT_TRUE(server.events("message").at(0)["login"].get<bool>());
    }
  }
}

TEST_F(MailerTest, LoginFailuresSayWhatTheServerSaidOrOffered) {
  struct Case {
    const char* name;
    SmtpServerOptions server;
    const char* error;
  };
  // Three ways to the error. A wrong password is answered by the server, so its reply is quoted.
  // With no AUTH offered libcurl would go on without a login, and check_login aborts before MAIL
  // FROM. With CRAM-MD5 alone the allowed mechanisms do not match, so libcurl denies the login
  // without an attempt, which reason() tells apart from a rejected password.
  const std::vector<Case> cases = {
      {"wrong password",
       {.user = "alerts:another"},
       "failed to send alert email: Login denied; the server said: 535 5.7.8 Authentication "
       "credentials invalid"},
      {"no AUTH offered",
       {.hide_auth = true},
       "failed to send alert email: the server offers no login mechanism that can be used "
       "(offered: none; usable: PLAIN, LOGIN)"},
      {"only CRAM-MD5 offered",
       {.user = "alerts:s3cret", .only_cram_md5 = true},
       "failed to send alert email: the server offers no login mechanism that can be used "
       "(offered: CRAM-MD5; usable: PLAIN, LOGIN)"},
  };
  for (const Case& c : cases) {
    const SmtpTestServer server(c.server);
    SmtpConfig config = config_for(server);
    config.username = "alerts";
    config.password = "s3cret";
    Mailer mailer = mailer_for(server, config);
    auto sent = send("down", &mailer, config, alert({"ops@example.com"}));
    ASSERT_FALSE(sent.ok()) << c.name;
    // one_line() joins the message and its causes with ": ", so this compares the whole chain.
    EXPECT_EQ(sent.error().one_line(),
              fmt::format("failed to send down alert for {}: {}", kUrl, c.error))
        << c.name;
    // Nothing of the envelope goes out without the login.
    EXPECT_EQ(server.events("mail").size(), 0U) << c.name;
    EXPECT_EQ(server.events("message").size(), 0U) << c.name;
  }
}

TEST_F(MailerTest, NoSecretInTheLogWithCurlDebugOn) {
  const SmtpTestServer server({.user = "alerts:s3cret"});
  SmtpConfig config = config_for(server);
  config.username = "alerts";
  config.password = "s3cret";
  Mailer mailer = mailer_for(server, config);
  // Declared outside the block so that the result can be checked after the environment and log
  // filter are back to normal.
  Result<void> sent;
  {
    const ScopedEnv filter("SITEWARD_LOG", "trace");
    const ScopedEnv no_color("NO_COLOR", "1");
    // The variables have to be set before this call, which takes up the new filter.
    log::init();
    // Guards the checks for absent secrets: with curl logging off they would pass without showing
    // anything.
    ASSERT_TRUE(log::enabled("curl", log::Level::debug));
    sent = send("down", &mailer, config, alert({"ops@example.com"}));
  }
  // The filter of the environment again, for the tests that follow.
  log::init();
  ASSERT_TRUE(sent.ok()) << sent.error().one_line();
  // The exchange itself was logged, its secrets hidden.
  EXPECT_THAT(log_, HasSubstr("curl: > AUTH [redacted]"));
  // 235 is the reply to a successful login, so the credentials did travel during the logged
  // exchange.
  EXPECT_THAT(log_, HasSubstr("curl: < 235"));
  // Ordinary commands stay readable: the hiding covers the login and not the whole conversation.
  EXPECT_THAT(log_, HasSubstr("curl: > MAIL FROM:<alerts@example.com>"));
  // "\0alerts\0s3cret" and the LOGIN steps, as they would travel in base64.
  for (const char* secret : {"s3cret", "AGNbJST2wlWhH2IsGIY", "czNjcmV0", "YWxlcnRz"}) {
    // Checks the password as plain text as well as the encoded forms, since a trace of the wire
    // would show the latter.
    EXPECT_THAT(log_, Not(HasSubstr(secret)));
  }
}

}  // namespace
}  // namespace siteward
