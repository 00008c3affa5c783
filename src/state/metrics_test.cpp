#include "state/metrics.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace siteward {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(MetricsTest, EscapesLabelValuesAsTheFormatRequires) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://example.com/", "https://example.com/"},
      {R"(say "hi")", R"(say \"hi\")"},
      {R"(C:\dir\)", R"(C:\\dir\\)"},
      {"two\nlines", R"(two\nlines)"},
      {"\\n is not a line feed", R"(\\n is not a line feed)"},
      {"\"\\\n", R"(\"\\\n)"},
      {"tab\tand cr\r stay", "tab\tand cr\r stay"},
      {"Caf\xc3\xa9", "Caf\xc3\xa9"},
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},
      {"", ""},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(escape_label_value(text), expected) << text;
  }
}

MetricsSnapshot two_targets() {
  const UtcTime changed{seconds(1'700'000'000) + milliseconds(250)};
  return MetricsSnapshot{
      .targets = {{"Shop \"main\"", "http://127.0.0.1/a?q=\\", false, milliseconds(1500), changed},
                  {"Docs", "http://127.0.0.1/b", true, milliseconds(20), std::nullopt}},
      .cycle_time = milliseconds(1600),
      .completed_at = UtcTime{seconds(1'700'000'100)},
      .mails_sent = 3,
      .mails_failed = 1,
      .history = std::nullopt};
}

TEST(MetricsTest, RendersEveryFamilyWithHelpAndType) {
  EXPECT_EQ(render_metrics(two_targets()),
            R"(# HELP siteward_up Whether the target was up (1) or down (0) at its last check.
# TYPE siteward_up gauge
siteward_up{url="http://127.0.0.1/a?q=\\",name="Shop \"main\""} 0
siteward_up{url="http://127.0.0.1/b",name="Docs"} 1
# HELP siteward_probe_duration_seconds How long the last probe of the target took, retries included.
# TYPE siteward_probe_duration_seconds gauge
siteward_probe_duration_seconds{url="http://127.0.0.1/a?q=\\",name="Shop \"main\""} 1.5
siteward_probe_duration_seconds{url="http://127.0.0.1/b",name="Docs"} 0.02
# HELP siteward_last_change_timestamp_seconds When the target last went up or down, where that is known.
# TYPE siteward_last_change_timestamp_seconds gauge
siteward_last_change_timestamp_seconds{url="http://127.0.0.1/a?q=\\",name="Shop \"main\""} 1700000000.25
# HELP siteward_cycle_duration_seconds How long the last complete check cycle took.
# TYPE siteward_cycle_duration_seconds gauge
siteward_cycle_duration_seconds 1.6
# HELP siteward_last_cycle_timestamp_seconds When the last complete check cycle ended.
# TYPE siteward_last_cycle_timestamp_seconds gauge
siteward_last_cycle_timestamp_seconds 1700000100
# HELP siteward_targets Entries with a URL in the target file at the last complete cycle.
# TYPE siteward_targets gauge
siteward_targets 2
# HELP siteward_mails_sent_total Alert mails sent since the program started.
# TYPE siteward_mails_sent_total counter
siteward_mails_sent_total 3
# HELP siteward_mails_failed_total Alert mails that could not be sent since the program started.
# TYPE siteward_mails_failed_total counter
siteward_mails_failed_total 1
)");
}

// Shown only while --reference-url and --heartbeat-url are in use, last.
TEST(MetricsTest, NetworkAndHeartbeatFamiliesOnlyWhenSet) {
  MetricsSnapshot snapshot = two_targets();
  const std::string plain = render_metrics(snapshot);
  EXPECT_EQ(plain.find("siteward_network_up"), std::string::npos);
  EXPECT_EQ(plain.find("siteward_heartbeat"), std::string::npos);
  snapshot.network_up = false;
  snapshot.heartbeat_failures = 2;
  EXPECT_EQ(
      render_metrics(snapshot),
      plain +
          R"(# HELP siteward_network_up Whether a reference site answered (1) or none did (0) at the last complete cycle.
# TYPE siteward_network_up gauge
siteward_network_up 0
# HELP siteward_heartbeat_failures_total Heartbeats that failed since the program started.
# TYPE siteward_heartbeat_failures_total counter
siteward_heartbeat_failures_total 2
)");
  snapshot.network_up = true;
  EXPECT_NE(render_metrics(snapshot).find("\nsiteward_network_up 1\n"), std::string::npos);
}

// A scraper refuses a whole file that holds one series twice.
TEST(MetricsTest, OneSeriesPerUrlAndNameWithTheLaterResult) {
  MetricsSnapshot snapshot = two_targets();
  snapshot.targets.push_back(snapshot.targets[0]);
  snapshot.targets.back().online = true;
  snapshot.targets.push_back(snapshot.targets[1]);
  snapshot.targets.back().name = "Docs again";
  const std::string text = render_metrics(snapshot);
  EXPECT_NE(text.find("siteward_up{url=\"http://127.0.0.1/a?q=\\\\\",name=\"Shop \\\"main\\\"\"} "
                      "1\nsiteward_up{url=\"http://127.0.0.1/b\",name=\"Docs\"} 1\n"
                      "siteward_up{url=\"http://127.0.0.1/b\",name=\"Docs again\"} 1\n#"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nsiteward_targets 4\n"), std::string::npos) << text;
}

TEST(MetricsTest, SecondsAreWrittenAsExactDecimals) {
  const std::vector<std::pair<std::chrono::nanoseconds, std::string>> cases = {
      {std::chrono::nanoseconds(0), "0"},
      {std::chrono::nanoseconds(1), "0.000000001"},
      {milliseconds(1), "0.001"},
      {seconds(1'700'000'000) + std::chrono::nanoseconds(123'456'789), "1700000000.123456789"},
      {seconds(-1) - milliseconds(250), "-1.25"},
  };
  for (const auto& [length, expected] : cases) {
    MetricsSnapshot snapshot;
    snapshot.cycle_time = length;
    EXPECT_NE(render_metrics(snapshot).find("\nsiteward_cycle_duration_seconds " + expected + "\n"),
              std::string::npos)
        << expected;
  }
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(MetricsTest, SaveReplacesTheFileOrKeepsTheOldOne) {
  const testing::TempDir dir;
  const auto path = dir.write("siteward.prom", "old\n");
  ASSERT_TRUE(save_metrics(path, two_targets()));
  EXPECT_EQ(read_text(path), render_metrics(two_targets()));

  const auto failing = [](int /*fd*/, std::string_view /*bytes*/) { return ENOSPC; };
  const Result<void> full = save_metrics(path, MetricsSnapshot{}, {}, failing);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().one_line(),
            "failed to write " + path.string() + ": No space left on device");
  EXPECT_EQ(read_text(path), render_metrics(two_targets()));

  const auto nowhere = dir.path() / "missing" / "siteward.prom";
  const Result<void> missing = save_metrics(nowhere, two_targets());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().one_line(),
            "failed to write " + nowhere.string() + ": No such file or directory");
}

TEST(MetricsTest, SaveNeverTakesThePlaceOfAKeptFile) {
  const testing::TempDir dir;
  const auto targets = dir.write("urls.md", "targets");
  const auto hard_link = dir.path() / "link.prom";
  std::filesystem::create_hard_link(targets, hard_link);
  const auto unsaved_state = dir.path() / "state.json";
  const std::vector<KeptFile> keep = {{targets, "the target file"},
                                      {unsaved_state, "the state file"}};
  const std::vector<std::pair<std::filesystem::path, std::string>> cases = {
      {targets, "it is the target file"},
      {dir.path() / "sub" / ".." / "urls.md", "it is the target file"},
      {hard_link, "it is the target file"},
      {dir.path() / "." / "state.json", "it is the state file"},
  };
  std::filesystem::create_directory(dir.path() / "sub");
  for (const auto& [path, reason] : cases) {
    const Result<void> saved = save_metrics(path, two_targets(), keep);
    ASSERT_FALSE(saved) << path;
    EXPECT_EQ(saved.error().one_line(), "failed to write " + path.string() + ": " + reason);
  }
  EXPECT_EQ(read_text(targets), "targets");
  EXPECT_FALSE(std::filesystem::exists(unsaved_state));
  ASSERT_TRUE(save_metrics(dir.path() / "siteward.prom", two_targets(), keep));
}

}  // namespace
}  // namespace siteward
