/*
 * Tests loading a target file from start to end: the parsed values, the text and order of errors,
 * and the way settings lines and environment variables override each other. Loading writes to the
 * process environment, so the fixture holds a scope object for the SMTP variables beside a
 * temporary directory of its own. A worked example from the source tree is loaded as it is, with
 * CRLF line ends, and as plain text, and must give the same result each time.
 */
#include "targets/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "support/scoped_env.h"

namespace siteward {
namespace {

namespace fs = std::filesystem;
using testing::SavedEnv;

// SITEWARD_SOURCE_DIR has to be defined by the build, so the tests find the example whatever
// directory they run in.
const fs::path kWorkedExample =
    fs::path(SITEWARD_SOURCE_DIR) / "tests/fixtures/targets/worked-example.md";

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Expects text with bare line feeds; a line end that is already CRLF would come out with two
// carriage returns.
std::string to_crlf(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '\n') {
      out += '\r';
    }
    out += c;
  }
  return out;
}

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep test programs that run at the same time out of each
    // other's directories.
    dir_ = fs::temp_directory_path() /
           ("siteward-config-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Replaces a file of the same name, which some tests use to change a file between loads. The
  // stream is a temporary, so it is closed, and the text written out, before the path is returned.
  fs::path write(const std::string& name, std::string_view text) {
    fs::path path = dir_ / name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  // GoogleTest builds a new fixture object for each test, so this scope begins before SetUp and
  // ends after TearDown.
  testing::ScopedSmtpEnv env_;
  fs::path dir_;
};

void expect_alert(const AlertConfig& alert, std::string_view subject,
                  const std::vector<std::string>& recipients, std::string_view body) {
  EXPECT_EQ(alert.subject, subject);
  EXPECT_EQ(alert.recipients, recipients);
  EXPECT_EQ(alert.body, body);
}

void expect_worked_example(const Result<Config>& config) {
  // An ASSERT that fails here leaves this helper only; the calling test carries on with its next
  // line.
  ASSERT_TRUE(config) << config.error().one_line();
  EXPECT_EQ(config->smtp.server, "smtp.example.com");
  EXPECT_EQ(config->smtp.from_address, "alerts@example.com");
  EXPECT_EQ(config->smtp.port, 587);
  // Stops before the indexing below if an entry is missing.
  ASSERT_EQ(config->targets.size(), 2U);

  const MonitorTarget& home = config->targets[0];
  EXPECT_EQ(home.name, "Example home page");
  EXPECT_EQ(home.url, "https://example.com/");
  // The body keeps its line feed and the two blanks that indent its second line.
  expect_alert(home.down_alert, "Example home page is down",
               {"ops@example.com", "oncall@example.com"},
               "The home page did not answer.\n  Please check the web server.");
  ASSERT_TRUE(home.online_alert);
  expect_alert(*home.online_alert, "Example home page is back",
               {"ops@example.com", "oncall@example.com"}, "https://example.com/ is back online.");

  const MonitorTarget& api = config->targets[1];
  EXPECT_EQ(api.name, "Status API");
  EXPECT_EQ(api.url, "https://api.example.org/health");
  expect_alert(api.down_alert, "Status API down", {"ops@example.com"}, "The health check failed.");
  ASSERT_TRUE(api.online_alert);
  expect_alert(*api.online_alert, "Status API back up", {"team@example.org"},
               "The API answers again.");
}

TEST_F(ConfigTest, WorkedExample) {
  expect_worked_example(load_config(kWorkedExample));
  // The settings lines must also reach the process environment, not just the returned Config.
  EXPECT_EQ(SavedEnv::get("SMTP_SERVER"), "smtp.example.com");
  EXPECT_EQ(SavedEnv::get("SMTP_FROM_ADDRESS"), "alerts@example.com");
}

TEST_F(ConfigTest, WorkedExampleWithCrlfLineEnds) {
  const std::string text = read_text(kWorkedExample);
  // Guards the test itself: without a line feed in the example, the conversion would change
  // nothing and the CRLF case would go untested.
  ASSERT_NE(text.find('\n'), std::string::npos);
  expect_worked_example(load_config(write("crlf.md", to_crlf(text))));
}

TEST_F(ConfigTest, FileErrors) {
  struct Case {
    std::string label;
    fs::path path;
    std::string cause;
  };
  // The offsets count bytes from 0. In "url: caf" the eight bytes take 0 to 7, so the bad byte is
  // at 8. In the cut-off case "ok" and the line feed take 0 to 2, and the error points to 3, where
  // the unfinished character starts, not to the end of the text.
  const std::vector<Case> cases = {
      {"missing file", dir_ / "missing.md", "No such file or directory"},
      {"directory", dir_, "Is a directory"},
      {"bad UTF-8", write("latin1.md", "url: caf\xE9\n"), "invalid UTF-8 at byte offset 8"},
      {"cut-off UTF-8 at the end", write("cut.md", "ok\n\xE2\x82"),
       "invalid UTF-8 at byte offset 3"},
  };
  // With the mail settings complete, no missing variable can be the cause of the failures below.
  SavedEnv::set("SMTP_SERVER", "s");
  SavedEnv::set("SMTP_FROM_ADDRESS", "a@example.com");
  for (const auto& c : cases) {
    auto config = load_config(c.path);
    ASSERT_FALSE(config) << c.label;
    EXPECT_EQ(config.error().message(), "failed to read config file " + c.path.string()) << c.label;
    EXPECT_EQ(config.error().causes(), std::vector<std::string>{c.cause}) << c.label;
  }
}

TEST_F(ConfigTest, EmptyFile) {
  const fs::path path = write("empty.md", "");
  // An empty file is no error in itself; the load fails just because no mail server is set.
  auto unset = load_config(path);
  ASSERT_FALSE(unset);
  EXPECT_EQ(unset.error().one_line(), "SMTP_SERVER is required");

  SavedEnv::set("SMTP_SERVER", "s");
  SavedEnv::set("SMTP_USERNAME", "u@example.com");
  auto config = load_config(path);
  ASSERT_TRUE(config) << config.error().one_line();
  EXPECT_TRUE(config->targets.empty());
  // Without a from address, the user name is taken as the sender.
  EXPECT_EQ(config->smtp.from_address, "u@example.com");
}

// Settings problems come before entry problems, SMTP_SERVER before the rest.
TEST_F(ConfigTest, ErrorOrder) {
  // Has a URL but no Subject, so it fails as soon as the entries are parsed. An expected settings
  // error therefore proves that the settings were read first.
  const std::string bad_entry = "---\nurl: https://x.example/\n";
  struct Case {
    std::string label;
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no settings at all", bad_entry, "SMTP_SERVER is required"},
      {"server missing, port bad", "SMTP_PORT=x\n" + bad_entry, "SMTP_SERVER is required"},
      {"port bad", "SMTP_SERVER=s\nSMTP_PORT=x\n" + bad_entry,
       "SMTP_PORT must be a number: invalid digit found in string"},
      {"empty port from a settings line", "SMTP_SERVER=s\nSMTP_PORT=\n" + bad_entry,
       "SMTP_PORT must be a number: cannot parse integer from empty string"},
      {"sender missing", "SMTP_SERVER=s\n" + bad_entry,
       "SMTP_FROM_ADDRESS is required when SMTP_USERNAME is empty"},
      {"settings complete, entry bad", "SMTP_SERVER=s\nSMTP_USERNAME=u\n" + bad_entry,
       "missing Subject field for https://x.example/ (" + (dir_ / "order.md").string() +
           " line 4)"},
      {"NUL in a settings value, before anything else",
       std::string("SMTP_SERVER=a\0b\n", 16) + bad_entry,
       "cannot set SMTP_SERVER from the target file: its value contains a NUL character"},
  };
  for (const auto& c : cases) {
    // Settings lines stay in the environment after a load, so without a scope for each case an
    // SMTP_SERVER set by one case would hide the missing server in another.
    testing::ScopedSmtpEnv scope;
    auto config = load_config(write("order.md", c.text));
    ASSERT_FALSE(config) << c.label;
    EXPECT_EQ(config.error().one_line(), c.error) << c.label;
  }
}

TEST_F(ConfigTest, SettingsLinePrecedence) {
  SavedEnv::set("SMTP_SERVER", "from-environment");
  SavedEnv::set("SMTP_PORT", " 25");  // a blank: wrong in the environment
  SavedEnv::set("SMTP_USERNAME", "env-user");
  // The last line does two jobs: it lies inside the alert body, yet it also counts as a settings
  // line and overrides everything before it. The blank in "SMTP_PORT= 2525" is dropped, and the
  // file's port replaces the faulty one from the environment.
  const fs::path path = write("urls.md",
                              "# SMTP_SERVER=first\n"
                              "SMTP_PORT= 2525\n"
                              "---\n"
                              "url: u\nSubject: S\nTo: a@example.com\nBody:\n"
                              "  SMTP_SERVER=second\n");
  auto config = load_config(path);
  ASSERT_TRUE(config) << config.error().one_line();
  EXPECT_EQ(config->smtp.server, "second");
  EXPECT_EQ(config->smtp.port, 2525);
  // The file doesn't mention the user name, so the environment's value stands and also serves as
  // the sender.
  EXPECT_EQ(config->smtp.username, "env-user");
  EXPECT_EQ(config->smtp.from_address, "env-user");
  ASSERT_EQ(config->targets.size(), 1U);
  // Being read as a setting doesn't take the line out of the body; it loses just its indentation.
  EXPECT_EQ(config->targets[0].down_alert.body, "SMTP_SERVER=second");
}

TEST_F(ConfigTest, RemovedSettingsLineKeepsItsValue) {
  SavedEnv::set("SMTP_SERVER", "from-environment");
  SavedEnv::set("SMTP_FROM_ADDRESS", "a@example.com");
  const fs::path path = write("urls.md", "SMTP_SERVER=from-file\n");
  auto first = load_config(path);
  ASSERT_TRUE(first) << first.error().one_line();
  EXPECT_EQ(first->smtp.server, "from-file");

  // The second load finds no settings line, but the first one has already overwritten
  // "from-environment", so that value doesn't come back.
  write("urls.md", "nothing here any more\n");
  auto second = load_config(path);
  ASSERT_TRUE(second) << second.error().one_line();
  EXPECT_EQ(second->smtp.server, "from-file");
}

TEST_F(ConfigTest, ParseConfigTakesText) {
  // No source name is given; it matters for the place in an entry's error, and this text has none.
  auto config = parse_config(to_crlf(read_text(kWorkedExample)));
  expect_worked_example(config);
}

}  // namespace
}  // namespace siteward
