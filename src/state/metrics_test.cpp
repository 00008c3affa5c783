/*
 * Checks what the metrics code writes and what it refuses: label escaping and parsing, the text of
 * a whole file, and how that text replaces a file on disk. The render tests, apart from the one on
 * seconds, start from two_targets(), change members of their own copy and compare the result as
 * text, either whole or by a piece searched for in it. The save tests work in a temporary
 * directory and take render_metrics() as the expected content, so they rely on the render tests
 * for the wording. No test leaves state behind for another, so their order does not matter.
 */
#include "state/metrics.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace siteward {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Escaping must not touch the backslashes it adds itself: a quote, a backslash and a line feed in
// a row are three characters and come out as six. A backslash followed by an n becomes two
// backslashes and an n, so a reader can still tell it from an escaped line feed. Tab and carriage
// return pass unchanged, and the lone 0xFF becomes EF BF BD, which is U+FFFD in UTF-8.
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

TEST(MetricsTest, ReadsLabelsByPrometheusRules) {
  // An empty value marks a case that must fail. No accepted label can have one, so the mark cannot
  // be confused with a real expectation.
  struct Case {
    std::string text;
    std::string name_or_error;  // the label's name, or the error's message
    std::string value;
  };
  // Only the first = divides name from value, so "_x9=a=b" gives the value "a=b". "__x" satisfies
  // the letter rule and is refused for its beginning alone, while an accented letter fails the
  // letter rule although it is valid UTF-8. The value 0xFF is kept as it is: replacing bad bytes
  // is left to the escaping at render time.
  const std::vector<Case> cases = {
      {"location=fra", "location", "fra"},
      {"_x9=a=b", "_x9", "a=b"},
      {"Zone=eu west \"1\"", "Zone", "eu west \"1\""},
      {"instance_name=\xff", "instance_name", "\xff"},
      {"fra", "'fra' is not KEY=VALUE", ""},
      {"=fra", "'' is not a label name: a letter or _, then letters, digits and _", ""},
      {"9zone=a", "'9zone' is not a label name: a letter or _, then letters, digits and _", ""},
      {"lo-cation=a", "'lo-cation' is not a label name: a letter or _, then letters, digits and _",
       ""},
      {"l\xc3\xa9=a", "'l\xc3\xa9' is not a label name: a letter or _, then letters, digits and _",
       ""},
      {"__name__=a", "'__name__' is not a label name: names beginning with __ are reserved", ""},
      {"__x=a", "'__x' is not a label name: names beginning with __ are reserved", ""},
      {"url=a", "'url' is a label siteward's series already have", ""},
      {"name=a", "'name' is a label siteward's series already have", ""},
      {"window=7d", "'window' is a label siteward's series already have", ""},
      {"check=a", "'check' is a label siteward's series already have", ""},
      {"location=", "the value of label 'location' is empty", ""},
  };
  for (const Case& c : cases) {
    const Result<MetricsLabel> label = parse_metrics_label(c.text);
    if (c.value.empty()) {
      ASSERT_FALSE(label) << c.text;
      EXPECT_EQ(label.error().message(), c.name_or_error) << c.text;
    } else {
      ASSERT_TRUE(label) << c.text << ": " << label.error().message();
      // The extra parentheses keep the comma inside the braces from splitting the macro's
      // arguments.
      EXPECT_EQ(*label, (MetricsLabel{c.name_or_error, c.value})) << c.text;
    }
  }
}

// One target is down with a known last change and no certificate, the other up with a certificate
// and no known change, so each of these two optional families gets exactly one sample. The first
// target's name holds quotes and its URL ends in a backslash, which puts escaping into every
// comparison that shows it. The keys stay empty; a test that looks something up by key has to set
// them.
MetricsSnapshot two_targets() {
  // The 250 ms make the rendered time 1700000000.25, so a loss of the fraction would show.
  const UtcTime changed{seconds(1'700'000'000) + milliseconds(250)};
  return MetricsSnapshot{
      .targets = {{"Shop \"main\"", "http://127.0.0.1/a?q=\\", false, milliseconds(1500), changed},
                  {"Docs", "https://127.0.0.1/b", true, milliseconds(20), std::nullopt,
                   UtcTime{seconds(1'702'000'000)}}},
      .labels = {},
      .cycle_time = milliseconds(1600),
      .completed_at = UtcTime{seconds(1'700'000'100)},
      .mails_sent = 3,
      .mails_failed = 1,
      .history = std::nullopt};
}

TEST(MetricsTest, RendersEveryFamilyWithHelpAndType) {
  MetricsSnapshot snapshot = two_targets();
  // A channel that has sent nothing still gets its sample of 0, as webhook does here. The samples
  // follow the map's order, by channel name.
  snapshot.channels = {{"mail", {.sent = 4, .failed = 1}}, {"webhook", {.sent = 0, .failed = 2}}};
  // The text is compared whole, so this also fixes the order of the families and the absence of
  // those not asked for: slowness, uptime, network and heartbeat. A new family that is always
  // rendered has to be added here too.
  EXPECT_EQ(render_metrics(snapshot),
            R"(# HELP siteward_up Whether the target was up (1) or down (0) at its last check.
# TYPE siteward_up gauge
siteward_up{url="http://127.0.0.1/a?q=\\",name="Shop \"main\""} 0
siteward_up{url="https://127.0.0.1/b",name="Docs"} 1
# HELP siteward_probe_duration_seconds How long the last probe of the target took, retries included.
# TYPE siteward_probe_duration_seconds gauge
siteward_probe_duration_seconds{url="http://127.0.0.1/a?q=\\",name="Shop \"main\""} 1.5
siteward_probe_duration_seconds{url="https://127.0.0.1/b",name="Docs"} 0.02
# HELP siteward_last_change_timestamp_seconds When the target last went up or down, where that is known.
# TYPE siteward_last_change_timestamp_seconds gauge
siteward_last_change_timestamp_seconds{url="http://127.0.0.1/a?q=\\",name="Shop \"main\""} 1700000000.25
# HELP siteward_certificate_expiry_timestamp_seconds When the first to expire of the certificates the last probe of the target saw expires.
# TYPE siteward_certificate_expiry_timestamp_seconds gauge
siteward_certificate_expiry_timestamp_seconds{url="https://127.0.0.1/b",name="Docs"} 1702000000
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
# HELP siteward_last_cycle_failed Whether the latest check cycle ended in an error (1) or reached its end (0).
# TYPE siteward_last_cycle_failed gauge
siteward_last_cycle_failed 0
# HELP siteward_cycles_failed_total Check cycles that ended in an error since the program started.
# TYPE siteward_cycles_failed_total counter
siteward_cycles_failed_total 0
# HELP siteward_alerts_sent_total Alerts sent on each channel since the program started.
# TYPE siteward_alerts_sent_total counter
siteward_alerts_sent_total{channel="mail"} 4
siteward_alerts_sent_total{channel="webhook"} 0
# HELP siteward_alerts_failed_total Alerts that a channel could not send since the program started.
# TYPE siteward_alerts_failed_total counter
siteward_alerts_failed_total{channel="mail"} 1
siteward_alerts_failed_total{channel="webhook"} 2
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
  // Comparing with the earlier text plus the new lines proves two things at once: the families
  // come last, and setting them changes nothing before them.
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

TEST(MetricsTest, SlownessOnlyForTargetsWithAThreshold) {
  MetricsSnapshot snapshot = two_targets();
  // Only the second target gets a value. The first keeps nullopt, which means no threshold and
  // must give no sample, not a 0.
  snapshot.targets[1].slow = true;
  const std::string family =
      "# HELP siteward_slow Whether the target's last check found it up but slower than its Slow "
      "threshold (1) or not (0); only targets with one.\n"
      "# TYPE siteward_slow gauge\n";
  const std::string one = render_metrics(snapshot);
  // The piece runs from the last certificate sample to the next family's HELP line, so it fixes
  // the family's place and shows that it holds a single sample.
  EXPECT_NE(one.find(R"(name="Docs"} 1702000000)"
                     "\n" +
                     family +
                     R"(siteward_slow{url="https://127.0.0.1/b",name="Docs"} 1)"
                     "\n# HELP siteward_cycle_duration_seconds"),
            std::string::npos)
      << one;
  // False is a result of its own: the target has a threshold and was not slower, so it now appears
  // with 0, ahead of the other because it comes first in the snapshot.
  snapshot.targets[0].slow = false;
  const std::string both = render_metrics(snapshot);
  EXPECT_NE(
      both.find(family + R"(siteward_slow{url="http://127.0.0.1/a?q=\\",name="Shop \"main\""} 0)"
                         "\n"
                         R"(siteward_slow{url="https://127.0.0.1/b",name="Docs"} 1)"
                         "\n#"),
      std::string::npos)
      << both;
}

// Returns the text with every occurrence of the part cut out. The search goes on from the place of
// the cut, as the following text has moved there. The part must not be empty: an empty one is
// found at any position, and the loop would never end.
std::string without(std::string text, const std::string& part) {
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at)) {
    text.erase(at, part.size());
  }
  return text;
}

// The record's own last change wins; the history tells only since when a
// target that is down now is down.
TEST(MetricsTest, ADownTargetsLastChangeFallsBackOnTheHistory) {
  // The two times lie 10,000 seconds apart, so a result shows which source it came from.
  const UtcTime record{seconds(1'700'000'000)};
  const UtcTime history{seconds(1'699'990'000)};
  struct Case {
    const char* what;
    bool online;
    std::optional<UtcTime> known;  // by the record or this process
    bool with_history;
    std::optional<UtcTime> expected;
  };
  // The history passed in holds the target as down in each case, even in the last one. There the
  // target is up, so that entry must be ignored and the change stays unknown.
  const std::vector<Case> cases = {
      {"down, known", false, record, true, record},
      {"down, unknown", false, std::nullopt, true, history},
      {"down, unknown, no history", false, std::nullopt, false, std::nullopt},
      {"up, unknown", true, std::nullopt, true, std::nullopt},
  };
  for (const Case& c : cases) {
    TargetMetrics target;
    target.url = "https://127.0.0.1/b";
    target.key = target.url;
    target.online = c.online;
    target.last_change = c.known;
    const HistoryMetrics metrics{
        .write_errors = 0, .uptime = {}, .down_since = {{target.key, history}}};
    EXPECT_EQ(last_change_of(target, c.with_history ? &metrics : nullptr), c.expected) << c.what;
  }
  // The same fallback seen through render_metrics(): with the record's time removed, the sample
  // must show the history's 1699990000.
  MetricsSnapshot snapshot = two_targets();
  snapshot.targets[0].last_change.reset();
  // The history is searched by record key, not by URL, and two_targets() sets no key.
  snapshot.targets[0].key = snapshot.targets[0].url;
  snapshot.history = HistoryMetrics{
      .write_errors = 0, .uptime = {}, .down_since = {{snapshot.targets[0].key, history}}};
  EXPECT_NE(render_metrics(snapshot).find("\nsiteward_last_change_timestamp_seconds{url=\"http://"
                                          "127.0.0.1/a?q=\\\\\",name=\"Shop \\\"main\\\"\"} "
                                          "1699990000\n"),
            std::string::npos)
      << render_metrics(snapshot);
}

TEST(MetricsTest, ConstantLabelsGoOnEverySeries) {
  MetricsSnapshot plain = two_targets();
  // Filling optional members brings more families into the text, so that the loop below meets
  // samples of several shapes: with a target's labels, with a window, and with no label of their
  // own.
  plain.targets[1].slow = true;
  plain.history =
      HistoryMetrics{.write_errors = 1, .uptime = {{"https://127.0.0.1/b", "Docs", "24h", 0.5}}};
  plain.network_up = true;
  plain.heartbeat_failures = 0;
  MetricsSnapshot snapshot = plain;
  // The second value holds a quote and a line feed. Unescaped, the line feed would break a sample
  // in two and the loop over the lines would find a half without the labels.
  snapshot.labels = {{"location", "fra"}, {"team", "a\"b\n"}};
  const std::string text = render_metrics(snapshot);
  const std::string labels = R"(location="fra",team="a\"b\n")";
  EXPECT_NE(
      text.find("\nsiteward_up{url=\"https://127.0.0.1/b\",name=\"Docs\"," + labels + "} 1\n"),
      std::string::npos)
      << text;
  // A series without labels of its own gets a pair of braces just for the constant ones. The check
  // at the end therefore removes the labels in two forms, once after a comma and once with their
  // braces.
  EXPECT_NE(text.find("\nsiteward_targets{" + labels + "} 2\n"), std::string::npos) << text;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with('#')) {
      // The closing brace and the space are part of the search: the constant labels must come last
      // in each sample, after the window too.
      EXPECT_NE(line.find(labels + "} "), std::string::npos) << line;
    }
  }
  // Nothing else differs from the file without them.
  EXPECT_EQ(without(without(text, "," + labels), "{" + labels + "}"), render_metrics(plain));
}

// Two entries of one URL and name that judge it differently have their own
// figures: the one with a check of its own says which.
TEST(MetricsTest, AnUptimeSeriesWithACheckOfItsOwnSaysWhich) {
  MetricsSnapshot snapshot = two_targets();
  // Both samples share URL, name and window, so without the check label they would be one series
  // with two values, 1 and 0.25.
  snapshot.history = HistoryMetrics{
      .write_errors = 0,
      .uptime = {{"https://127.0.0.1/b", "Docs", "24h", 1, ""},
                 {"https://127.0.0.1/b", "Docs", "24h", 0.25, R"(Expect "Wel\come")"}}};
  const std::string text = render_metrics(snapshot);
  // The entry with the default check has no check label at all, not an empty one. The other's
  // label stands before the window and is escaped like any label value.
  EXPECT_NE(text.find("\nsiteward_uptime_ratio{url=\"https://127.0.0.1/b\",name=\"Docs\","
                      "window=\"24h\"} 1\nsiteward_uptime_ratio{url=\"https://127.0.0.1/b\","
                      "name=\"Docs\",check=\"Expect \\\"Wel\\\\come\\\"\",window=\"24h\"} "
                      "0.25\n"),
            std::string::npos)
      << text;
}

// A scraper refuses a whole file that holds one series twice.
TEST(MetricsTest, OneSeriesPerUrlAndNameWithTheLaterResult) {
  MetricsSnapshot snapshot = two_targets();
  snapshot.targets.push_back(snapshot.targets[0]);
  // The repeated entry must differ from the first, or the test could not tell which result was
  // shown. Its 1 has to replace the 0, at the place of the first entry.
  snapshot.targets.back().online = true;
  snapshot.targets.push_back(snapshot.targets[1]);
  // The same URL under another name is a series of its own, so the four entries give three
  // siteward_up samples.
  snapshot.targets.back().name = "Docs again";
  const std::string text = render_metrics(snapshot);
  EXPECT_NE(text.find("siteward_up{url=\"http://127.0.0.1/a?q=\\\\\",name=\"Shop \\\"main\\\"\"} "
                      "1\nsiteward_up{url=\"https://127.0.0.1/b\",name=\"Docs\"} 1\n"
                      "siteward_up{url=\"https://127.0.0.1/b\",name=\"Docs again\"} 1\n#"),
            std::string::npos)
      << text;
  // This figure counts entries, not series: the repeated one is included, which makes 4.
  EXPECT_NE(text.find("\nsiteward_targets 4\n"), std::string::npos) << text;
}

TEST(MetricsTest, SecondsAreWrittenAsExactDecimals) {
  // Trailing zeros are dropped but no digit is rounded. The fourth case has nineteen significant
  // digits, more than a double can hold, so going through floating point would fail it. In the
  // last, the sign covers whole and fraction together: -1 s and -250 ms give -1.25, where rounding
  // the seconds down would start from -2.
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
    // The line feeds on both sides make the number match whole, so 0 cannot pass for the beginning
    // of 0.001.
    EXPECT_NE(render_metrics(snapshot).find("\nsiteward_cycle_duration_seconds " + expected + "\n"),
              std::string::npos)
        << expected;
  }
}

// Binary mode compares the bytes as they are on disk. A file that cannot be opened reads as empty
// text.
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

  // Stands in for a full disk: the writer reports an errno value and writes nothing. The snapshot
  // saved with it is an empty one, so a file replaced in spite of the error would differ from the
  // one expected below.
  const auto failing = [](int /*fd*/, std::string_view /*bytes*/) { return ENOSPC; };
  const Result<void> full = save_metrics(path, MetricsSnapshot{}, {}, failing);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().one_line(),
            "failed to write " + path.string() + ": No space left on device");
  EXPECT_EQ(read_text(path), render_metrics(two_targets()));

  // The directory does not exist, and saving must fail instead of creating it.
  const auto nowhere = dir.path() / "missing" / "siteward.prom";
  const Result<void> missing = save_metrics(nowhere, two_targets());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().one_line(),
            "failed to write " + nowhere.string() + ": No such file or directory");
}

TEST(MetricsTest, SaveNeverTakesThePlaceOfAKeptFile) {
  const testing::TempDir dir;
  const auto targets = dir.write("urls.md", "targets");
  // A second name of the same file, with nothing in its path to show it. Only asking the file
  // system whether both are one file can find this out.
  const auto hard_link = dir.path() / "link.prom";
  std::filesystem::create_hard_link(targets, hard_link);
  // Never created, so there is no file to compare by identity, and the kept path has to be
  // recognised by its normalised form.
  const auto unsaved_state = dir.path() / "state.json";
  const std::vector<KeptFile> keep = {{targets, "the target file"},
                                      {unsaved_state, "the state file"}};
  const std::vector<std::pair<std::filesystem::path, std::string>> cases = {
      {targets, "it is the target file"},
      {dir.path() / "sub" / ".." / "urls.md", "it is the target file"},
      {hard_link, "it is the target file"},
      {dir.path() / "." / "state.json", "it is the state file"},
  };
  // Has to exist before the loop, since the system resolves "sub/.." by way of the real directory.
  std::filesystem::create_directory(dir.path() / "sub");
  for (const auto& [path, reason] : cases) {
    const Result<void> saved = save_metrics(path, two_targets(), keep);
    ASSERT_FALSE(saved) << path;
    EXPECT_EQ(saved.error().one_line(), "failed to write " + path.string() + ": " + reason);
  }
  EXPECT_EQ(read_text(targets), "targets");
  EXPECT_FALSE(std::filesystem::exists(unsaved_state));
  // The list must stop only the kept files: another path in the same directory is still written.
  ASSERT_TRUE(save_metrics(dir.path() / "siteward.prom", two_targets(), keep));
}

}  // namespace
}  // namespace siteward
