/*
 * Feeds hand-written debug chunks to a SmtpTrace, without any connection, and compares the lines
 * its sink received and the login state it reports.
 */
#include "mail/smtp_trace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace siteward {
namespace {

using ::testing::ElementsAre;

class SmtpTraceTest : public ::testing::Test {
 protected:
  void out(std::string_view data) { trace_.on_debug(CURLINFO_HEADER_OUT, data); }
  void in(std::string_view data) { trace_.on_debug(CURLINFO_HEADER_IN, data); }

  std::vector<std::string> lines_;
  // The sink's view may point to a temporary string, so each line is copied.
  SmtpTrace trace_{[this](std::string_view line) { lines_.emplace_back(line); }};
};

TEST_F(SmtpTraceTest, RedactsTheLoginExchange) {
  out("EHLO host\r\n");
  in("250-mail.test\r\n");
  in("250 AUTH LOGIN PLAIN\r\n");
  out("AUTH LOGIN dXNlcg==\r\n");
  in("334 UGFzc3dvcmQ6\r\n");
  out("czNjcmV0\r\n");
  in("235 2.7.0 Authentication successful\r\n");
  out("MAIL FROM:<a@example.com>\r\n");
  // Neither of these two calls may add a line to the expected list below.
  trace_.on_debug(CURLINFO_DATA_OUT, "secret body");
  trace_.on_debug(CURLINFO_SSL_DATA_OUT, "tls bytes");
  EXPECT_THAT(lines_,
              ElementsAre("> EHLO host", "< 250-mail.test", "< 250 AUTH LOGIN PLAIN",
                          "> AUTH [redacted]", "< [redacted]", "> [redacted]",
                          "< 235 2.7.0 Authentication successful", "> MAIL FROM:<a@example.com>"));
  EXPECT_TRUE(trace_.logged_in());
  // A new EHLO starts a session that has not logged in yet, so the earlier 235 no longer counts.
  out("EHLO host\r\n");
  EXPECT_FALSE(trace_.logged_in());
}

TEST_F(SmtpTraceTest, LinesSplitAcrossCallsAndRefusedLogins) {
  // "AU" alone has no line feed and is held back; AUTH is recognised only once the second chunk
  // completes the line.
  out("AU");
  out("TH PLAIN AGFsZXJ0cwBzM2NyZXQ=\r\n");
  in("535 5.7.8 Authentication credentials invalid\r\n");
  // The refusal ended the exchange, so this reply is shown, with its escape byte turned into '?'.
  in("250 bad\x1b[31m\r\n");
  EXPECT_THAT(lines_,
              ElementsAre("> AUTH [redacted]", "< 535 5.7.8 Authentication credentials invalid",
                          "< 250 bad?[31m"));
  EXPECT_FALSE(trace_.logged_in());
}

}  // namespace
}  // namespace siteward
