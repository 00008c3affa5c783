/*
 * Tests parse_port directly, and optional_env and read_mail_settings through the real process
 * environment. The environment tests share a fixture that holds a ScopedSmtpEnv; they set
 * variables with SavedEnv::set and then read them back through the code under test. Most tests are
 * tables whose rows give the input and either the value or the exact error text, so rewording an
 * error means changing the rows too.
 */
#include "targets/mail_settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/text.h"
#include "support/scoped_env.h"

namespace siteward {
namespace {

using testing::SavedEnv;

TEST(ParsePortTest, Cases) {
  struct Case {
    std::string text;
    std::optional<std::uint16_t> port;
    std::string cause;  // when no port
  };
  // The long rows show that size is judged by value and not by length: nineteen digits that are
  // mostly zeros still give 25, while 65536 is the first value refused. Signs and blanks are
  // refused as wrong digits, apart from the one leading "+".
  const std::vector<Case> cases = {
      {"587", 587, ""},
      {"+25", 25, ""},
      {"0587", 587, ""},
      {"0000000000000000025", 25, ""},
      {"0", 0, ""},
      {"65535", 65535, ""},
      {"", std::nullopt, "cannot parse integer from empty string"},
      {"65536", std::nullopt, "number too large to fit in target type"},
      {"99999999999999999999999", std::nullopt, "number too large to fit in target type"},
      {" 587", std::nullopt, "invalid digit found in string"},
      {"587 ", std::nullopt, "invalid digit found in string"},
      {"-1", std::nullopt, "invalid digit found in string"},
      {"-0", std::nullopt, "invalid digit found in string"},
      {"++25", std::nullopt, "invalid digit found in string"},
      {"+", std::nullopt, "invalid digit found in string"},
      {"-", std::nullopt, "invalid digit found in string"},
      {"25a", std::nullopt, "invalid digit found in string"},
      {"2 5", std::nullopt, "invalid digit found in string"},
      {"\u0665", std::nullopt, "invalid digit found in string"},  // Arabic-Indic five
  };
  for (const auto& c : cases) {
    auto port = parse_port(c.text);
    if (c.port) {
      // The streamed part is evaluated only when the assertion fails, so error() is not called on
      // a port that parsed.
      ASSERT_TRUE(port) << "'" << c.text << "': " << port.error().one_line();
      EXPECT_EQ(*port, *c.port) << c.text;
    } else {
      ASSERT_FALSE(port) << "'" << c.text << "'";
      EXPECT_EQ(port.error().message(), c.cause) << "'" << c.text << "'";
    }
  }
}

class MailSettingsTest : public ::testing::Test {
 protected:
  // gtest builds a new fixture object for each test, so this lives exactly as long as one test.
  // The tests count on variables they do not set being unset.
  testing::ScopedSmtpEnv env_;
};

TEST_F(MailSettingsTest, OptionalEnvTrimsAndTreatsBlankAsUnset) {
  // Checked before anything is set: this is the case of a variable that is absent, where the first
  // row below is one that is present but empty.
  EXPECT_EQ(optional_env("SMTP_USERNAME"), std::nullopt);
  struct Case {
    std::string value;
    std::optional<std::string> expected;
  };
  // The blanks include a no-break space, an ideographic space and an em space, so trimming has to
  // reach beyond ASCII. The inner blank of "a b" stays. The byte \xFF cannot occur in UTF-8, which
  // makes the whole value count as unset.
  const std::vector<Case> cases = {
      {"", std::nullopt},
      {" \t\u00A0\u3000", std::nullopt},
      {"  alerts@example.com \u2003", "alerts@example.com"},
      {"a b", "a b"},
      {"bad \xFF utf8", std::nullopt},
  };
  for (const auto& c : cases) {
    SavedEnv::set("SMTP_USERNAME", c.value);
    EXPECT_EQ(optional_env("SMTP_USERNAME"), c.expected) << c.value;
  }
}

TEST_F(MailSettingsTest, ReadsAllSettings) {
  SavedEnv::set("SMTP_SERVER", " smtp.example.com ");
  SavedEnv::set("SMTP_PORT", "2525");
  SavedEnv::set("SMTP_USERNAME", "user");
  // The password is trimmed like the other values, so blanks at its ends do not reach the config.
  SavedEnv::set("SMTP_PASSWORD", " secret ");
  SavedEnv::set("SMTP_FROM_NAME", "Site Watch");
  SavedEnv::set("SMTP_FROM_ADDRESS", "alerts@example.com");
  auto config = read_mail_settings();
  ASSERT_TRUE(config) << config.error().one_line();
  EXPECT_EQ(config->server, "smtp.example.com");
  EXPECT_EQ(config->port, 2525);
  EXPECT_EQ(config->username, "user");
  EXPECT_EQ(config->password, "secret");
  EXPECT_EQ(config->from_name, "Site Watch");
  EXPECT_EQ(config->from_address, "alerts@example.com");
  EXPECT_EQ(config->helo_name, std::nullopt);
}

TEST_F(MailSettingsTest, HeloNameIsADomainOrAnAddressLiteral) {
  SavedEnv::set("SMTP_SERVER", "smtp.example.com");
  SavedEnv::set("SMTP_FROM_ADDRESS", "alerts@example.com");
  // The second member is the name expected in the config. It is nullopt for two different
  // outcomes: the empty value, which is accepted as unset, and the names that are refused. The
  // "m\xc3\xb6nitor" row is valid UTF-8, so it passes optional_env and fails on its characters; 64
  // letters are one more than a label may have.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {" monitor.example.com ", "monitor.example.com"},
      {"host-1.example", "host-1.example"},
      {"[192.0.2.1]", "[192.0.2.1]"},
      {"[IPv6:2001:db8::1]", "[IPv6:2001:db8::1]"},
      {"", std::nullopt},
      {"monitor example", std::nullopt},
      {"-monitor.example.com", std::nullopt},
      {"monitor..example.com", std::nullopt},
      {"monitor.example.com.", std::nullopt},
      {"[]", std::nullopt},
      {"[192.0.2.1] x", std::nullopt},
      {"m\xc3\xb6nitor.example", std::nullopt},
      {std::string(64, 'a') + ".example", std::nullopt},
  };
  for (const auto& [value, expected] : cases) {
    SavedEnv::set("SMTP_HELO_NAME", value);
    auto config = read_mail_settings();
    // Tells the two kinds of nullopt apart: a value with something left after trimming must be an
    // error, while a blank one must give a config without a name.
    if (!expected && !trim(value).empty()) {
      ASSERT_FALSE(config) << value;
      EXPECT_EQ(config.error().one_line(),
                "SMTP_HELO_NAME must be a domain name such as mail.example.com or an address "
                "literal such as [192.0.2.1]");
      continue;
    }
    ASSERT_TRUE(config) << value << ": " << config.error().one_line();
    EXPECT_EQ(config->helo_name, expected) << value;
  }
}

// Sets just the server and the user name, so the port has to come from the default and the sender
// from the user name, already trimmed. The user name itself must still be there afterwards.
TEST_F(MailSettingsTest, DefaultsAndFallbacks) {
  SavedEnv::set("SMTP_SERVER", "smtp.example.com");
  SavedEnv::set("SMTP_USERNAME", "  alerts@example.com  ");
  auto config = read_mail_settings();
  ASSERT_TRUE(config) << config.error().one_line();
  EXPECT_EQ(config->port, 587);
  EXPECT_EQ(config->from_address, "alerts@example.com");
  EXPECT_EQ(config->username, "alerts@example.com");
  EXPECT_EQ(config->password, std::nullopt);
  EXPECT_EQ(config->from_name, std::nullopt);
}

TEST_F(MailSettingsTest, Errors) {
  struct Case {
    std::string label;
    std::vector<std::pair<std::string, std::string>> vars;
    // The messages from the outermost to the innermost: the context first, then the cause it was
    // added to.
    std::vector<std::string> chain;
  };
  // Rows with more than one fault fix the order of the checks: the server is reported before the
  // port, and the port before the sender. A blank sender with a blank user name must end like
  // having neither.
  const std::vector<Case> cases = {
      {"nothing set", {}, {"SMTP_SERVER is required"}},
      {"server blank, port and sender also wrong",
       {{"SMTP_SERVER", " \t"}, {"SMTP_PORT", "x"}},
       {"SMTP_SERVER is required"}},
      {"port empty",
       {{"SMTP_SERVER", "s"}, {"SMTP_PORT", ""}, {"SMTP_FROM_ADDRESS", "a@example.com"}},
       {"SMTP_PORT must be a number", "cannot parse integer from empty string"}},
      {"port with a leading blank",
       {{"SMTP_SERVER", "s"}, {"SMTP_PORT", " 587"}, {"SMTP_FROM_ADDRESS", "a@example.com"}},
       {"SMTP_PORT must be a number", "invalid digit found in string"}},
      {"port too large, sender also missing",
       {{"SMTP_SERVER", "s"}, {"SMTP_PORT", "65536"}},
       {"SMTP_PORT must be a number", "number too large to fit in target type"}},
      {"no sender",
       {{"SMTP_SERVER", "s"}},
       {"SMTP_FROM_ADDRESS is required when SMTP_USERNAME is empty"}},
      {"blank sender and user",
       {{"SMTP_SERVER", "s"}, {"SMTP_FROM_ADDRESS", " "}, {"SMTP_USERNAME", "\u00A0"}},
       {"SMTP_FROM_ADDRESS is required when SMTP_USERNAME is empty"}},
  };
  for (const auto& c : cases) {
    // One scope per row, inside the one of the fixture. Rows depend on it: "no sender" sets only
    // the server, and would find the sender of an earlier row if that were still set.
    testing::ScopedSmtpEnv scope;
    for (const auto& [name, value] : c.vars) {
      SavedEnv::set(name, value);
    }
    auto config = read_mail_settings();
    ASSERT_FALSE(config) << c.label;
    std::vector<std::string> chain = config.error().causes();
    // causes() leaves out the message of the error itself, so it is put in front to compare the
    // whole chain at once.
    chain.insert(chain.begin(), config.error().message());
    EXPECT_EQ(chain, c.chain) << c.label;
  }
}

}  // namespace
}  // namespace siteward
