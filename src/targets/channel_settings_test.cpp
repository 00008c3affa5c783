/*
 * Covers the channel settings from the small text functions up to the reader that takes them from
 * the environment. The tests are tables of inputs and expected results, and the failing value is
 * printed where a loop would otherwise hide it.
 */
#include "targets/channel_settings.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/scoped_env.h"

namespace siteward {
namespace {

using siteward::testing::ScopedEnv;

TEST(ChannelSettingsTest, WebhookUrls) {
  // The rejected URLs fail for different reasons: another scheme, nothing after the scheme, a port
  // without a host, a blank, a line feed, and no scheme at all. The accepted ones include an
  // upper-case scheme and a user part before the host.
  const std::vector<std::pair<std::string_view, bool>> cases = {
      {"https://hooks.example.com/x", true},
      {"HTTP://127.0.0.1:9/", true},
      {"http://u:p@h/", true},
      {"ftp://h/", false},
      {"https://", false},
      {"https://:80/", false},
      {"https://h/a b", false},
      {"https://h/\n", false},
      {"hooks.example.com/x", false},
  };
  for (const auto& [url, valid] : cases) {
    EXPECT_EQ(is_webhook_url(url), valid) << url;
  }
}

TEST(ChannelSettingsTest, CommandIsSplitAtBlanksOnly) {
  using Words = std::vector<std::string>;
  // The third case pins that quotes, variables and wildcards stay ordinary characters: 'two words'
  // becomes two arguments, each keeping its quote mark. Blanks alone give an empty list, not one
  // empty word.
  const std::vector<std::pair<std::string_view, Words>> cases = {
      {"logger -t siteward", {"logger", "-t", "siteward"}},
      {"  /usr/local/bin/alert\t--all  ", {"/usr/local/bin/alert", "--all"}},
      {"notify 'two words' $HOME *", {"notify", "'two", "words'", "$HOME", "*"}},
      {"   ", {}},
  };
  for (const auto& [text, words] : cases) {
    EXPECT_EQ(split_command(text), words) << text;
  }
}

TEST(ChannelSettingsTest, EachFormatHasOneNameReadWithoutCase) {
  const std::vector<std::pair<std::string_view, WebhookFormat>> cases = {
      {"json", WebhookFormat::json},
      {"text", WebhookFormat::text},
      {"slack", WebhookFormat::slack},
      {"discord", WebhookFormat::discord},
      {"googlechat", WebhookFormat::googlechat},
      {"teams", WebhookFormat::teams},
      {"ntfy", WebhookFormat::ntfy},
      {"gotify", WebhookFormat::gotify},
      {"pushover", WebhookFormat::pushover},
  };
  // Both directions are checked for each pair, so a format given another one's name fails here.
  for (const auto& [name, format] : cases) {
    EXPECT_EQ(webhook_format_name(format), name);
    EXPECT_EQ(webhook_format_named(name), format) << name;
  }
  EXPECT_EQ(webhook_format_named("GoogleChat"), WebhookFormat::googlechat);
  // Only case is forgiven: "slack " with its trailing blank and "google chat" with an inner one
  // are unknown, and so is the empty name.
  for (const std::string_view unknown : {"", "xml", "google chat", "mattermost", "slack "}) {
    EXPECT_EQ(webhook_format_named(unknown), std::nullopt) << unknown;
  }
}

TEST(ChannelSettingsTest, ReadsTheVariablesOrSaysWhatIsWrong) {
  struct Case {
    std::optional<std::string> url, format, command;
    std::string error;  // empty: read
  };
  // The rejected URL carries a query value, and the exact match on the message shows that none of
  // it is repeated there.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, std::nullopt, ""},
      {"https://h/x", "TEXT", "logger -t sw", ""},
      {"h/x?secret=1", std::nullopt, std::nullopt, "WEBHOOK_URL must be an http or https URL"},
      {"https://h/x", "xml", std::nullopt,
       "WEBHOOK_FORMAT must be json, text, slack, discord, googlechat, teams, ntfy, gotify or "
       "pushover"},
  };
  for (const Case& c : cases) {
    // Declared inside the loop so that each case's variables go out of scope before the next case
    // sets its own.
    const ScopedEnv url("WEBHOOK_URL", c.url);
    const ScopedEnv format("WEBHOOK_FORMAT", c.format);
    const ScopedEnv command("ALERT_COMMAND", c.command);
    const Result<ChannelConfig> read = read_channel_settings();
    if (!c.error.empty()) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().one_line(), c.error);
      continue;
    }
    ASSERT_TRUE(read) << read.error().one_line();
    EXPECT_EQ(read->webhook_url, c.url);
    // The cases that succeed use either "TEXT" or no format, so this choice covers them; a new
    // successful case with another format needs an expected value of its own.
    EXPECT_EQ(read->webhook_format, c.format ? WebhookFormat::text : WebhookFormat::json);
    using Words = std::vector<std::string>;
    const Words expected = c.command ? Words{"logger", "-t", "sw"} : Words{};
    EXPECT_EQ(read->alert_command, expected);
  }
}

}  // namespace
}  // namespace siteward
