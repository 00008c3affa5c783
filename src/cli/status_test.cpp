/*
 * Checks the `--status` table at two levels. The first tests pass hand-made rows to the renderer
 * and compare whole tables or painted fragments, with a fixed time in place of the clock. The
 * fixture's tests write a target file, a state file and, in one case, a history into a temporary
 * directory, then run the full report and look at its table, warning and exit status. Spacing is
 * part of what is expected, so a change of column width or gap shows up here.
 */
#include "cli/status.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "history/history.h"
#include "support/temp_dir.h"

namespace siteward {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Expected ages are counted from this moment; moving it changes the times written out in the
// tables below.
const UtcTime kNow{seconds(1'740'816'942)};  // 2025-03-01T08:15:42Z

// Given with an up row first, so that sorting has work to do. The rows also bring an escape
// character in a URL, a down row without a start that is no longer watched, a two-byte character,
// and a check time five seconds ahead of the clock.
std::vector<StatusRow> mixed_rows() {
  return {
      {"http://a.example/", true, kNow - seconds(12), "HEAD returned HTTP 200 OK", std::nullopt,
       true},
      {"http://b.example/\x1b[2J", false, kNow - minutes(3), "HEAD returned HTTP 503",
       kNow - hours(2) - minutes(5), true},
      {"http://c.example/", false, kNow - seconds(40), "timed out", std::nullopt, false},
      {"http://d.example/\xc3\xbc", true, kNow + seconds(5), "HEAD returned HTTP 200 OK",
       std::nullopt, true},
  };
}

TEST(StatusTest, DownFirstAlignedWithAgesAndMarks) {
  // The unwatched URL with its mark is 34 characters wide, so the column takes 36 with its gap.
  // The last URL has 18 characters in 19 bytes and is followed by 18 spaces; padding by bytes
  // would give 17. Its two bytes stand in an ordinary literal because a raw string does not
  // translate escapes. There is no UPTIME 24H column, as with_uptime is left at its default.
  EXPECT_EQ(
      render_status(mixed_rows(), kNow, false, "urls.md"),
      R"(STATUS  URL                                 SINCE                             LAST CHECKED                          DETAIL
DOWN    http://b.example/?[2J               2025-03-01T06:10:42Z (2 h 5 min)  2025-03-01T08:12:42Z (3 min ago)      HEAD returned HTTP 503
DOWN    http://c.example/ (not in urls.md)  -                                 2025-03-01T08:15:02Z (40 s ago)       timed out
UP      http://a.example/                   -                                 2025-03-01T08:15:30Z (12 s ago)       HEAD returned HTTP 200 OK
UP      http://d.example/)"
      "\xc3\xbc"
      R"(                  -                                 2025-03-01T08:15:47Z (in the future)  HEAD returned HTTP 200 OK
)");
}

// A target counting down cycles that are not yet confirmed is still up, but
// not well: it shows its count and since when, between the down and the up
// ones. An up row never shows an outage start, even where its record has one.
TEST(StatusTest, FailingRowsShowTheirCountBetweenDownAndUp) {
  const UtcTime since = kNow - minutes(10);
  // The input order is up, failing, down, failing. The two failing rows have to keep their order
  // between them, and only the first knows its goal, so the second shows a bare count.
  std::vector<StatusRow> rows = {
      {.url = "http://up.example/",
       .online = true,
       .last_checked = kNow,
       .last_detail = "ok",
       .down_since = since},
      {.url = "http://failing.example/",
       .online = true,
       .last_checked = kNow,
       .last_detail = "HEAD returned HTTP 503",
       .down_since = since,
       .failures = 2,
       .confirm_cycles = 3},
      {.url = "http://down.example/",
       .online = false,
       .last_checked = kNow,
       .last_detail = "timed out"},
      {.url = "http://unknown-goal.example/",
       .online = true,
       .last_checked = kNow,
       .last_detail = "HEAD returned HTTP 502",
       .failures = 1},
  };
  // "FAILING 2 of 3" is 14 characters, which sets the first column to 16 with its gap. The start
  // ten minutes before the fixed time appears as 08:05:42 on the failing row, while the up row has
  // the same start and shows "-".
  EXPECT_EQ(
      render_status(rows, kNow, false, "urls.md"),
      R"(STATUS          URL                           SINCE                          LAST CHECKED                    DETAIL
DOWN            http://down.example/          -                              2025-03-01T08:15:42Z (0 s ago)  timed out
FAILING 2 of 3  http://failing.example/       2025-03-01T08:05:42Z (10 min)  2025-03-01T08:15:42Z (0 s ago)  HEAD returned HTTP 503
FAILING 1       http://unknown-goal.example/  -                              2025-03-01T08:15:42Z (0 s ago)  HEAD returned HTTP 502
UP              http://up.example/            -                              2025-03-01T08:15:42Z (0 s ago)  ok
)");
}

// A slow target is up: after the failing ones, before the others, its detail
// saying how long its last check took.
TEST(StatusTest, SlowRowsComeBetweenFailingAndUp) {
  std::vector<StatusRow> rows = {
      {.url = "http://up.example/", .online = true, .last_checked = kNow, .last_detail = "ok"},
      {.url = "http://slow.example/",
       .online = true,
       .last_checked = kNow,
       .last_detail = "HEAD returned HTTP 200 OK",
       .slow_ms = 1234},
      {.url = "http://failing.example/",
       .online = true,
       .last_checked = kNow,
       .last_detail = "HEAD returned HTTP 503",
       .failures = 1},
  };
  // Nothing here has a start, so SINCE shrinks to the width of its title.
  EXPECT_EQ(render_status(rows, kNow, false, "urls.md"),
            R"(STATUS     URL                      SINCE  LAST CHECKED                    DETAIL
FAILING 1  http://failing.example/  -      2025-03-01T08:15:42Z (0 s ago)  HEAD returned HTTP 503
SLOW       http://slow.example/     -      2025-03-01T08:15:42Z (0 s ago)  HEAD returned HTTP 200 OK (slow: 1234 ms)
UP         http://up.example/       -      2025-03-01T08:15:42Z (0 s ago)  ok
)");
  // render_status takes its rows by value, so `rows` is still in the order written above and
  // rows[1] is the slow one. Alone in the table, "SLOW" is padded to 6 + 2 characters, and the
  // colour reset comes after the padding.
  const std::string table = render_status({rows[1]}, kNow, true, "urls.md");
  EXPECT_NE(table.find("\n\x1b[33mSLOW    \x1b[0mhttp://slow"), std::string::npos) << table;
}

TEST(StatusTest, ColoursTheStatusLikeTheLogLevelsAndDimsTheTimes) {
  // Down and slow share the colour of a warning; a plain up row has that of an info line.
  const std::string table = render_status({mixed_rows()[1], mixed_rows()[0]}, kNow, true, "u.md");
  EXPECT_NE(table.find("\n\x1b[33mDOWN    \x1b[0mhttp://b"), std::string::npos) << table;
  EXPECT_NE(table.find("\n\x1b[32mUP      \x1b[0mhttp://a"), std::string::npos) << table;
  // The dim colour also encloses the padding. This cell is the longest of its column, one
  // character longer than "(12 s ago)" makes the other, so just the two spaces of the gap follow.
  EXPECT_NE(table.find("\x1b[2m2025-03-01T08:12:42Z (3 min ago)  \x1b[0mHEAD"), std::string::npos)
      << table;
  // The header stays unpainted even with colour on: its first characters are the title and not an
  // escape sequence.
  EXPECT_EQ(table.substr(0, 7), "STATUS ");
}

// Gives each test its own directory with a target file that watches a.example and b.example. The
// state path is set but no file is made there, so a test starts with a missing state file until it
// writes one.
class StatusReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    args_.config = dir_.write("urls.md",
                              "---\nURL: http://a.example/\nSubject: s\nTo: ops@example.com\n"
                              "Body:\nb\n---\nURL: http://b.example/\nSubject: s\n"
                              "To: ops@example.com\nBody:\nb\n");
    args_.state = dir_.path() / "state.json";
  }

  // One record as JSON, with just the fields that these tests always give. `extra` lands right
  // before the closing brace, so it has to begin with a comma. Doubled braces are fmt's way to
  // print a single one, and fmt writes a bool as true or false, which is also the JSON spelling.
  static std::string record(bool online, std::string_view extra = "") {
    return fmt::format(
        R"({{"online": {}, "last_checked": "2025-03-01T08:15:00Z", "last_detail": "d"{}}})", online,
        extra);
  }

  testing::TempDir dir_;
  Args args_;
};

TEST_F(StatusReportTest, NoStateFileAndAnEmptyOneAreAllUp) {
  // The first entry means no file at all. The second is parsed and holds no URL, while the last
  // two, empty and blank, are answered before the parser sees them; it would refuse them as JSON.
  const std::vector<std::optional<std::string>> contents = {std::nullopt, "{\n  \"urls\": {}\n}",
                                                            "", " \n\t\r\n"};
  for (const std::optional<std::string>& content : contents) {
    // Takes away the file of the round before; removing a missing file is no error for this
    // function.
    std::filesystem::remove(args_.state);
    if (content) {
      dir_.write("state.json", *content);
    }
    const auto report = status_report(args_, kNow, false);
    ASSERT_TRUE(report) << report.error().one_line();
    EXPECT_EQ(report->table,
              "No URL has been checked yet (" + args_.state.string() + " holds none).\n");
    EXPECT_EQ(report->exit_status, 0);
    EXPECT_EQ(report->warning, "");
  }
}

TEST_F(StatusReportTest, ExitStatusCountsOnlyWatchedUrlsThatAreDown) {
  struct Case {
    std::string urls;
    int exit_status;
  };
  // A failing URL is still online and gives 0. So does a down one that the target file does not
  // name; only b.example, down and watched, gives 1.
  const std::vector<Case> cases = {
      {R"("http://a.example/": )" + record(true), 0},
      {R"("http://a.example/": )" + record(true, R"(, "failures": 2)"), 0},
      {R"("http://a.example/": )" + record(true) + R"(, "http://b.example/": )" + record(false), 1},
      {R"("http://a.example/": )" + record(true) + R"(, "http://gone.example/": )" + record(false),
       0},
  };
  for (const Case& c : cases) {
    dir_.write("state.json", R"({"urls": {)" + c.urls + "}}");
    const auto report = status_report(args_, kNow, false);
    ASSERT_TRUE(report) << report.error().one_line();
    EXPECT_EQ(report->exit_status, c.exit_status) << c.urls;
  }
  // The state file still holds the last case, where gone.example is down but not watched.
  EXPECT_NE(status_report(args_, kNow, false)->table.find("http://gone.example/ (not in "),
            std::string::npos);
}

TEST_F(StatusReportTest, AnEntryWithACheckIsWatchedUnderItsRecordKey) {
  // Replaces the fixture's target file under the same name, so args_.config needs no change.
  dir_.write("urls.md",
             "---\nURL: http://c.example/\nSubject: s\nTo: ops@example.com\nBody:\nb\n"
             "Expect: Welcome\n");
  struct Case {
    std::string urls;
    int exit_status;
  };
  // The backslashes reach the file, where JSON reads them as quotes inside the key. In the second
  // case the bare URL is down, but the target's key includes its check, so the bare record is not
  // watched and the status stays 0.
  const std::vector<Case> cases = {
      {R"("http://c.example/ [Expect \"Welcome\"]": )" + record(false), 1},
      // The URL's plain record is another target's, no longer watched.
      {R"("http://c.example/ [Expect \"Welcome\"]": )" + record(true) +
           R"(, "http://c.example/": )" + record(false),
       0},
  };
  for (const Case& c : cases) {
    dir_.write("state.json", R"({"urls": {)" + c.urls + "}}");
    const auto report = status_report(args_, kNow, false);
    ASSERT_TRUE(report) << report.error().one_line();
    EXPECT_EQ(report->exit_status, c.exit_status) << c.urls;
  }
  const std::string table = status_report(args_, kNow, false)->table;
  EXPECT_NE(table.find("http://c.example/ (not in "), std::string::npos) << table;
  // The search is for the end of the key with the mark right behind it: the record with the check
  // must stay unmarked although the bare URL is marked.
  EXPECT_EQ(table.find("Welcome\"] (not in "), std::string::npos) << table;
}

TEST_F(StatusReportTest, DownSinceIsReadWhereARecordHasIt) {
  // The start is written with the offset +00:00 and shown with Z. From 07:15:42 to the fixed
  // 08:15:42 is one hour.
  dir_.write("state.json", R"({"urls": {"http://a.example/": )" +
                               record(false, R"(, "down_since": "2025-03-01T07:15:42+00:00")") +
                               R"(, "http://b.example/": )" + record(false) + "}}");
  const auto report = status_report(args_, kNow, false);
  ASSERT_TRUE(report) << report.error().one_line();
  EXPECT_NE(report->table.find("http://a.example/  2025-03-01T07:15:42Z (1 h)  "),
            std::string::npos)
      << report->table;
  // Both URLs are equally long, so exactly the two spaces of the gap stand before the "-". No
  // history is given, so nothing can fill in the start.
  EXPECT_NE(report->table.find("http://b.example/  -  "), std::string::npos) << report->table;
}

// A record without a start of its outage (no --confirm-cycles, no
// --remind-every) is down since the history's open incident began.
TEST_F(StatusReportTest, DownSinceComesFromTheHistoryWhereARecordLacksIt) {
  args_.history = dir_.path() / "h.db";
  // Two down checks of both URLs, oldest first, at 05:15:42 and 06:15:42. The open incident begins
  // with the first, which is why b.example is expected to be down for three hours and not two.
  for (const UtcTime at : {kNow - hours(3), kNow - hours(2)}) {
    const auto down = [at](std::string url) {
      return CheckRecord{.url = std::move(url), .at = at, .online = false, .cause = "d"};
    };
    ASSERT_TRUE(write_history({.path = *args_.history, .longest_span = hours(2)},
                              std::vector{down("http://a.example/"), down("http://b.example/")}));
  }
  // a.example brings a start of its own, later than the one in the history. The record has to win,
  // so it shows one hour.
  dir_.write("state.json", R"({"urls": {"http://a.example/": )" +
                               record(false, R"(, "down_since": "2025-03-01T07:15:42+00:00")") +
                               R"(, "http://b.example/": )" + record(false) + "}}");
  const auto report = status_report(args_, kNow, false);
  ASSERT_TRUE(report) << report.error().one_line();
  EXPECT_EQ(report->warning, "");
  EXPECT_NE(report->table.find("http://a.example/  2025-03-01T07:15:42Z (1 h)  "),
            std::string::npos)
      << report->table;
  EXPECT_NE(report->table.find("http://b.example/  2025-03-01T05:15:42Z (3 h)  "),
            std::string::npos)
      << report->table;
}

// The record holds only the count 2; the "of 3" comes from the options. The row is online, so the
// exit status stays 0, yet its start is shown because it is failing.
TEST_F(StatusReportTest, FailingRowsCountTowardsTheConfirmationGiven) {
  dir_.write("state.json",
             R"({"urls": {"http://a.example/": )" +
                 record(true, R"(, "failures": 2, "down_since": "2025-03-01T07:15:42Z")") + "}}");
  args_.confirm_cycles = 3;
  const auto report = status_report(args_, kNow, false);
  ASSERT_TRUE(report) << report.error().one_line();
  EXPECT_EQ(report->exit_status, 0);
  EXPECT_NE(report->table.find("\nFAILING 2 of 3  http://a.example/  2025-03-01T07:15:42Z (1 h)  "),
            std::string::npos)
      << report->table;
}

TEST_F(StatusReportTest, SlownessIsReadWhereARecordHasIt) {
  dir_.write("state.json", R"({"urls": {"http://a.example/": )" +
                               record(true, R"(, "slow_ms": 2500)") + R"(, "http://b.example/": )" +
                               record(true) + "}}");
  const auto report = status_report(args_, kNow, false);
  ASSERT_TRUE(report) << report.error().one_line();
  EXPECT_EQ(report->exit_status, 0);
  EXPECT_NE(report->table.find("\nSLOW    http://a.example/  "), std::string::npos)
      << report->table;
  // The text searched for runs across the line break. It shows that the last column has no
  // padding, that the slow row comes directly before the up one, and so that the note ends the
  // slow line.
  EXPECT_NE(report->table.find("  d (slow: 2500 ms)\nUP      http://b.example/  "),
            std::string::npos)
      << report->table;
}

TEST_F(StatusReportTest, UnreadableTargetFileLeavesUrlsUnmarkedWithAWarning) {
  args_.config = dir_.path() / "missing.md";
  // This URL would not be watched under the fixture's target file. With no target file to compare
  // against it counts as watched, so it gets no mark and the exit status is 1.
  dir_.write("state.json", R"({"urls": {"http://gone.example/": )" + record(false) + "}}");
  const auto report = status_report(args_, kNow, false);
  ASSERT_TRUE(report) << report.error().one_line();
  EXPECT_EQ(report->warning,
            "cannot tell which URLs are still watched: failed to read config file " +
                args_.config.string() + ": No such file or directory\n");
  EXPECT_EQ(report->table.find("(not in"), std::string::npos);
  EXPECT_EQ(report->exit_status, 1);
}

TEST_F(StatusReportTest, UnreadableStateFileIsTheError) {
  const std::string path = args_.state.string();
  struct Case {
    std::string content;  // empty: a directory in its place
    std::string message;
  };
  // A directory can be neither read nor taken for a missing file, so it is an error and not an
  // empty state. `{}` fails because `urls` is required, unlike an empty `urls` object. In the last
  // case 15 characters stand before the record and the 17 ends at its 94th, which makes column
  // 109; a change to the text that record() writes moves that number.
  const std::vector<Case> cases = {
      {"", "failed to read state file " + path + ": Is a directory"},
      {"{}", "failed to parse " + path + ": missing field `urls` at line 1 column 2"},
      {"not json", "failed to parse " + path +
                       ": syntax error while parsing value - invalid literal; last read: 'no' at "
                       "line 1 column 2"},
      {R"({"urls": {"u": )" + record(false, R"(, "down_since": 17)") + "}}",
       "failed to parse " + path +
           ": invalid type: integer `17`, expected an RFC 3339 formatted date and time string at "
           "line 1 column 109"},
  };
  for (const Case& c : cases) {
    // The round before may have left a directory or a file under this name; either has to go
    // before the next one is made.
    std::filesystem::remove_all(args_.state);
    if (c.content.empty()) {
      std::filesystem::create_directory(args_.state);
    } else {
      dir_.write("state.json", c.content);
    }
    const auto report = status_report(args_, kNow, false);
    // Asserted and not just expected, because error() below is meaningful only on a failed result.
    ASSERT_FALSE(report) << c.content;
    EXPECT_EQ(report.error().one_line(), c.message);
  }
}

}  // namespace
}  // namespace siteward
