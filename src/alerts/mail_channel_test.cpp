/*
 * Runs the mail channel as a dry run and reads from the captured log which kind of mail a batch
 * would become. Each case sends its batch through one shared channel, then compares the log lines,
 * stripped of their prefix, with the expected ones.
 */
#include "alerts/mail_channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/io_context.hpp>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/text.h"
#include "support/run_coroutine.h"
#include "support/scoped_env.h"

namespace siteward {
namespace {

const UtcTime kDetected{std::chrono::seconds(1'740'816'942)};

// The messages a send logged, without timestamp and level.
std::vector<std::string> messages(const std::string& log) {
  const std::vector<std::string_view> lines = split_lines(log);
  std::vector<std::string> found(lines.size());
  std::ranges::transform(lines, found.begin(), [](std::string_view line) {
    // The marker " siteward: " is 11 characters long, so the text after it is what remains. A line
    // is expected to contain the marker.
    return std::string(line.substr(line.find(" siteward: ") + 11));
  });
  return found;
}

// Which mail a batch becomes shows in what a dry run says it would send:
// one alert, one notice, or a digest of several.
TEST(MailChannelTest, OneNoticeIsItsOwnMailSeveralAreADigest) {
  const MonitorTarget a{"A", "https://a/", AlertConfig{"A down", {"ops@example.com"}, "A."}, {}};
  const MonitorTarget b{"B", "https://b/", AlertConfig{"B down", {"ops@example.com"}, "B."}, {}};
  // Notices keep only a pointer to their target, so both targets are declared first and live to
  // the end of the test.
  const Notice down_a{NoticeKind::down, &a, a.down_alert, "HEAD returned HTTP 503", kDetected};
  const Notice certificate_b{NoticeKind::certificate, &b,
                             AlertConfig{"Expires", {"ops@example.com"}, "Soon.\n"}, "", kDetected};
  struct Case {
    std::vector<Notice> batch;
    std::vector<std::string> logged;
  };
  const std::vector<Case> cases = {
      {{down_a}, {"dry run: would send down alert for https://a/"}},
      {{certificate_b}, {"dry run: would send certificate alert for https://b/"}},
      {{down_a, certificate_b},
       {"dry run: would send down alert for https://a/ in a digest of 2",
        "dry run: would send certificate alert for https://b/ in a digest of 2"}},
  };
  asio::io_context io;
  // The null io_context selects the dry run, so an empty SmtpConfig is enough and no transport is
  // prepared.
  Result<std::unique_ptr<Channel>> mail = open_mail_channel(SmtpConfig{}, nullptr);
  ASSERT_TRUE(mail) << mail.error().one_line();
  EXPECT_EQ((*mail)->name(), "mail");
  EXPECT_TRUE((*mail)->takes_batches());
  {
    // Set before log::init, which picks up the colour setting, so that no colour codes get into
    // the compared lines. The inner scope ends the override before the logger is set up again
    // below.
    const testing::ScopedEnv no_color("NO_COLOR", "1");
    log::init();
    for (const Case& c : cases) {
      ::testing::internal::CaptureStdout();
      const Result<void> sent = testing::run_coroutine(io, (*mail)->send(c.batch, kDetected));
      // Capture ends before the checks, so a failure's own output is not swallowed.
      const std::string log = ::testing::internal::GetCapturedStdout();
      EXPECT_TRUE(sent) << sent.error().one_line();
      EXPECT_EQ(messages(log), c.logged) << log;
    }
  }
  log::init();  // the environment's colours again, for the tests that follow
}

}  // namespace
}  // namespace siteward
