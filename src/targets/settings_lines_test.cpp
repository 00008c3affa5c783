/*
 * Checks which lines the settings reader accepts, what name and value it gives, and how applying
 * them changes the process environment. The reading tests work on text alone. The applying tests
 * go through SavedEnv and share a fixture whose member covers the SMTP variables, as they change
 * state that belongs to the whole process.
 */
#include "targets/settings_lines.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/scoped_env.h"

namespace siteward {
namespace {

using testing::SavedEnv;

TEST(FindSettingsLinesTest, SingleLines) {
  struct Case {
    std::string line;
    std::optional<std::pair<std::string, std::string>> setting;
  };
  const std::vector<Case> cases = {
      {"SMTP_SERVER=smtp.example.com", {{"SMTP_SERVER", "smtp.example.com"}}},
      {"   SMTP_PORT=  2525  ", {{"SMTP_PORT", "2525"}}},
      {"# SMTP_SERVER=smtp.example.com", {{"SMTP_SERVER", "smtp.example.com"}}},
      {" #\tSMTP_USERNAME=u", {{"SMTP_USERNAME", "u"}}},
      {"#SMTP_PASSWORD=p w", {{"SMTP_PASSWORD", "p w"}}},
      {"SMTP_FROM_NAME=Site \u00A0Watch\u3000", {{"SMTP_FROM_NAME", "Site \u00A0Watch"}}},
      {"SMTP_FROM_ADDRESS=a@example.com", {{"SMTP_FROM_ADDRESS", "a@example.com"}}},
      {"SMTP_HELO_NAME=monitor.example.com", {{"SMTP_HELO_NAME", "monitor.example.com"}}},
      {"SMTP_PORT=", {{"SMTP_PORT", ""}}},
      {"WEBHOOK_URL=https://h.example/x?k=1", {{"WEBHOOK_URL", "https://h.example/x?k=1"}}},
      {"# WEBHOOK_FORMAT=text", {{"WEBHOOK_FORMAT", "text"}}},
      {"ALERT_COMMAND= logger -t siteward ", {{"ALERT_COMMAND", "logger -t siteward"}}},
      {"SMTP_SERVER=a=b", {{"SMTP_SERVER", "a=b"}}},
      {"SMTP_SERVER=smtp.example.com\r", {{"SMTP_SERVER", "smtp.example.com"}}},
      {"\u3000SMTP_SERVER=s", {{"SMTP_SERVER", "s"}}},
      {"## SMTP_SERVER=smtp.example.com", std::nullopt},
      {"SMTP_SERVER = smtp.example.com", std::nullopt},
      {"- SMTP_SERVER=smtp.example.com", std::nullopt},
      {"smtp_server=smtp.example.com", std::nullopt},
      {"SMTP_SERVERS=x", std::nullopt},
      {"SMTP_FROM=x", std::nullopt},
      {"export SMTP_SERVER=x", std::nullopt},
      {"Text SMTP_SERVER=x", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto found = find_settings_lines(c.line);
    if (!c.setting) {
      EXPECT_TRUE(found.empty()) << c.line;
      continue;
    }
    ASSERT_EQ(found.size(), 1U) << c.line;
    EXPECT_EQ(found[0].name, c.setting->first) << c.line;
    EXPECT_EQ(found[0].value, c.setting->second) << c.line;
  }
}

TEST(FindSettingsLinesTest, EveryLineInFileOrderEvenInsideBodies) {
  const auto found = find_settings_lines(
      "SMTP_PORT=1\r\n---\nurl: x\nBody:\n  SMTP_PORT=2\n---\n# SMTP_SERVER=s\nSMTP_PORT=3");
  // Neither "---" nor "Body:" stops the scan, and the three SMTP_PORT lines are kept apart:
  // choosing the later one is left to applying.
  ASSERT_EQ(found.size(), 4U);
  EXPECT_EQ(found[0].value, "1");
  EXPECT_EQ(found[1].value, "2");
  EXPECT_EQ(found[2].name, "SMTP_SERVER");
  EXPECT_EQ(found[3].value, "3");
}

class ApplySettingsLinesTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture object for each test, so this member's lifetime is one test.
  // The NUL test expects SMTP_SERVER to be absent without removing it itself.
  testing::ScopedSmtpEnv env_;
};

TEST_F(ApplySettingsLinesTest, OverridesTheEnvironmentAndTheLaterLineWins) {
  SavedEnv::set("SMTP_SERVER", "from-environment");
  SavedEnv::set("SMTP_USERNAME", "kept");
  ASSERT_TRUE(apply_settings_lines("SMTP_SERVER=first\nSMTP_SERVER=second\nSMTP_PORT=\n"));
  EXPECT_EQ(SavedEnv::get("SMTP_SERVER"), "second");
  // An empty value sets the variable to "", which differs from leaving it unset (nullopt).
  EXPECT_EQ(SavedEnv::get("SMTP_PORT"), "");
  EXPECT_EQ(SavedEnv::get("SMTP_USERNAME"), "kept");
}

TEST_F(ApplySettingsLinesTest, NulInAValueIsAnErrorAndSetsNothing) {
  using namespace std::string_literals;
  // The s suffix keeps the whole literal. As a plain C string it would end at the NUL, and
  // "SMTP_PASSWORD=a" would be applied without an error.
  const std::string text = "SMTP_SERVER=s\nSMTP_PASSWORD=a\0b\n"s;
  auto applied = apply_settings_lines(text);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message(),
            "cannot set SMTP_PASSWORD from the target file: its value contains a NUL character");
  // SMTP_SERVER is valid and stands before the bad line, so its absence shows that the values are
  // checked before the first one is set.
  EXPECT_EQ(SavedEnv::get("SMTP_SERVER"), std::nullopt);
  EXPECT_EQ(SavedEnv::get("SMTP_PASSWORD"), std::nullopt);
}

}  // namespace
}  // namespace siteward
