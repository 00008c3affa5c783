#include "history/history.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <map>
#include <numeric>
#include <optional>
#include <vector>

#include "common/file.h"
#include "history/latest_checks.h"
#include "history/sqlite.h"
#include "history/time_split.h"
#include "support/plain_sqlite.h"
#include "support/temp_dir.h"

namespace siteward {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// A fixed instant at the start of a UTC hour: 2026-06-01T12:00:00Z.
const UtcTime kStart = UtcTime(seconds(1'780'315'200));

CheckRecord check(std::string url, UtcTime at, bool online, milliseconds response = milliseconds(5),
                  bool alert = false) {
  return CheckRecord{.url = std::move(url),
                     .at = at,
                     .online = online,
                     .slow = false,
                     .response_time = response,
                     .cause = online ? "" : "HEAD returned HTTP 503 Service Unavailable",
                     .down_alert = alert,
                     .follows = std::nullopt};
}

CheckRecord check_after(std::string url, UtcTime at, bool online, UtcTime follows) {
  CheckRecord made = check(std::move(url), at, online);
  made.follows = follows;
  return made;
}

// The cycles of a siteward that never stopped: each check follows the one
// before it of its URL.
std::vector<std::vector<CheckRecord>> one_run(std::vector<std::vector<CheckRecord>> cycles) {
  std::map<std::string, UtcTime> previous;
  for (std::vector<CheckRecord>& cycle : cycles) {
    for (CheckRecord& c : cycle) {
      if (const auto before = previous.find(c.url); before != previous.end()) {
        c.follows = before->second;
      }
      previous.insert_or_assign(c.url, c.at);
    }
  }
  return cycles;
}

class HistoryTest : public ::testing::Test {
 protected:
  HistoryWrite where() const {
    return {.path = dir_.path() / "h.db",
            .longest_span = minutes(2),
            .keep_days = 31,
            .busy_timeout = milliseconds(50)};
  }

  // Each inner list is one cycle of a siteward that never stopped: a check
  // that names none follows the one before it of its URL.
  void write_cycles(const std::vector<std::vector<CheckRecord>>& cycles) {
    for (std::vector<CheckRecord> cycle : cycles) {
      for (CheckRecord& c : cycle) {
        if (const auto before = previous_.find(c.url); before != previous_.end() && !c.follows) {
          c.follows = before->second;
        }
        previous_.insert_or_assign(c.url, c.at);
      }
      const Result<void> written = write_history(where(), cycle);
      ASSERT_TRUE(written) << written.error().one_line();
    }
  }

  UrlHistory read(std::string_view url, UtcTime now) const { return read(where().path, url, now); }

  static UrlHistory read(const std::filesystem::path& db, std::string_view url, UtcTime now) {
    Result<HistoryReader> reader = HistoryReader::open(db);
    EXPECT_TRUE(reader) << reader.error().one_line();
    const std::vector<std::string> urls = {std::string(url), "http://127.0.0.1:9/never",
                                           std::string(url)};
    Result<std::vector<UrlHistory>> figures = reader->urls(urls, now);
    EXPECT_TRUE(figures) << figures.error().one_line();
    EXPECT_EQ(figures->at(1).last_90d, TimeSplit{});
    EXPECT_EQ(figures->at(2), figures->at(0));  // a URL asked for twice
    // cppcheck-suppress returnStdMoveLocal ; a member of a local, which copy elision never covers
    return std::move(figures->front());
  }

  siteward::testing::TempDir dir_;
  std::map<std::string, UtcTime> previous_;  // each URL's latest check written by write_cycles
};

// The cycle says whether a check follows the history's latest one without a
// gap; only when it follows one that the history missed does the length of
// the span decide (the fixture vouches for two minutes).
TEST_F(HistoryTest, TimeBelongsToTheEarlierCheckUnlessSiteWardDidNotRunInBetween) {
  const std::string url = "http://127.0.0.1:8080/";
  struct Check {
    int at;  // seconds after the start
    bool online;
    std::optional<int> follows;  // the check it follows without a gap, if any
  };
  struct Case {
    const char* what;
    std::vector<Check> checks;
    int now;
    TimeSplit expected;
  };
  const std::vector<Case> cases = {
      {"up, down, up",
       {{0, true, {}}, {60, false, 0}, {120, false, 60}, {180, true, 120}},
       240,
       {seconds(120), seconds(0), seconds(120), seconds(0)}},
      {"a cycle that outlasted the pause",
       {{0, false, {}}, {330, false, 0}},
       390,
       {seconds(0), seconds(0), seconds(390), seconds(0)}},
      {"an outage of an hour, checked in one long cycle",
       {{0, true, {}}, {60, false, 0}, {3780, true, 60}},
       3840,
       {seconds(120), seconds(0), seconds(3720), seconds(0)}},
      {"siteward did not run in between, however short the gap",
       {{0, true, {}}, {60, true, {}}, {120, false, 60}},
       180,
       {seconds(60), seconds(0), seconds(60), seconds(60)}},
      {"after checks the history missed, a short gap counts",
       {{0, true, {}}, {60, false, 30}},
       120,
       {seconds(60), seconds(0), seconds(60), seconds(0)}},
      {"after checks the history missed, a long one is unknown",
       {{0, true, {}}, {60, true, 0}, {600, false, 540}},
       660,
       {seconds(60), seconds(0), seconds(60), seconds(540)}},
      // 60 s counted twice, which the 240 s of the hour so far cut in
      // proportion.
      {"the clock put right: the checks go on from the earlier time",
       {{0, true, {}}, {120, true, 0}, {60, false, 120}, {180, true, 60}},
       240,
       {seconds(144), seconds(0), seconds(96), seconds(0)}},
      {"the open span unknown once too old",
       {{0, false, {}}, {60, false, 0}},
       600,
       {seconds(0), seconds(0), seconds(60), seconds(540)}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string u = url + std::to_string(i);
    for (const Check& each : c.checks) {
      CheckRecord made = check(u, kStart + seconds(each.at), each.online);
      if (each.follows) {
        // A millisecond the history drops must not make it another check.
        made.follows = kStart + seconds(*each.follows) + std::chrono::microseconds(999);
      }
      ASSERT_TRUE(write_history(where(), std::vector{made})) << c.what;
    }
    const UrlHistory figures = read(u, kStart + seconds(c.now));
    EXPECT_EQ(figures.last_24h, c.expected) << c.what;
    EXPECT_EQ(figures.last_90d, c.expected) << c.what;
  }
}

// The clock jumps 30 hours ahead at 12:10 and is put right at 12:20: the
// checks go on from 12:20, and what was dated ahead of the clock counts in
// no hour before that hour comes, nor more than any hour, day or window
// spans once it has.
TEST_F(HistoryTest, AClockPutRightGoesOnFromItsCheckAndNoWindowHoldsMoreThanItSpans) {
  const std::string url = "http://127.0.0.1:8080/";
  const auto jumped = std::chrono::hours(30);
  std::vector<std::vector<CheckRecord>> cycles;
  for (int minute = 0; minute <= 10; ++minute) {
    cycles.push_back({check(url, kStart + minutes(minute), true)});
  }
  for (int minute = 11; minute < 20; ++minute) {
    cycles.push_back({check(url, kStart + jumped + minutes(minute), false)});
  }
  for (int minute = 20; minute <= 40; ++minute) {
    cycles.push_back({check(url, kStart + minutes(minute), false)});
  }
  write_cycles(cycles);

  // Up from 12:00 to 13:00 (the jump's span counts to its end), down from
  // 12:20 to 12:40: 80 minutes in the 40 of the hour so far.
  const UrlHistory figures = read(url, kStart + minutes(40));
  const TimeSplit half{minutes(30), seconds(0), minutes(10), seconds(0)};
  EXPECT_EQ(figures.last_24h, half);
  EXPECT_EQ(figures.last_90d, half);
  EXPECT_EQ(figures.days.back().time, half);

  for (const minutes later : {jumped + minutes(15), jumped + minutes(180), minutes(20 * 1440)}) {
    const UtcTime now = kStart + later;
    const UrlHistory f = read(url, now);
    const auto total = [](const TimeSplit& t) { return t.up + t.down + t.unknown; };
    const UtcTime hour = std::chrono::floor<std::chrono::hours>(now);
    const std::vector<std::pair<const TimeSplit*, std::chrono::hours>> windows = {
        {&f.last_24h, std::chrono::hours(23)},
        {&f.last_7d, std::chrono::hours(7 * 24 - 1)},
        {&f.last_30d, std::chrono::hours(30 * 24 - 1)},
        {&f.last_90d, std::chrono::hours(90 * 24 - 1)}};
    for (const auto& [window, hours_before] : windows) {
      EXPECT_LE(total(*window), now - (hour - hours_before)) << later.count();
      EXPECT_GT(total(*window), seconds(0)) << later.count();
    }
    for (const DaySplit& day : f.days) {
      EXPECT_LE(total(day.time),
                std::min<std::chrono::nanoseconds>(now - day.day, std::chrono::hours(24)))
          << later.count() << " on day " << day.day.time_since_epoch().count();
    }
  }
}

// The reader has no interval of its own: the span after the latest check
// counts as far as the siteward that wrote it vouched for.
TEST_F(HistoryTest, TheOpenSpanCountsAsFarAsItsWriterVouchedFor) {
  const std::string url = "http://127.0.0.1:8080/";
  const std::vector<CheckRecord> checks = {check(url, kStart, true),
                                           check_after(url, kStart + seconds(60), true, kStart)};
  const UtcTime now = kStart + minutes(6);
  for (const auto& [longest, expected] : std::vector<std::pair<minutes, TimeSplit>>{
           {minutes(2), {seconds(60), seconds(0), seconds(0), minutes(5)}},
           {minutes(10), {minutes(6), seconds(0), seconds(0), seconds(0)}}}) {
    HistoryWrite w = where();
    w.path = dir_.path() / ("every-" + std::to_string(longest.count()) + ".db");
    w.longest_span = longest;
    for (const CheckRecord& c : checks) {
      ASSERT_TRUE(write_history(w, std::vector{c}));
    }
    EXPECT_EQ(read(w.path, url, now).last_24h, expected) << longest.count();
  }
}

TEST_F(HistoryTest, TheLatestCheckTellsWhetherTheURLIsSlowNow) {
  const std::string url = "http://127.0.0.1:8080/slow";
  CheckRecord slow = check(url, kStart, true);
  slow.slow = true;
  write_cycles({{slow}});
  EXPECT_TRUE(read(url, kStart + seconds(30)).last_slow);
  write_cycles({{check(url, kStart + seconds(60), true)}});
  EXPECT_FALSE(read(url, kStart + seconds(90)).last_slow);
}

TEST_F(HistoryTest, HoursAndDaysAddUpAcrossMidnight) {
  const std::string url = "http://127.0.0.1:8080/";
  const UtcTime eleven = kStart + std::chrono::hours(11);  // 23:00 UTC
  std::vector<std::vector<CheckRecord>> cycles;
  for (int minute = 0; minute <= 120; ++minute) {
    cycles.push_back({check(url, eleven + minutes(minute), minute < 90)});
  }
  write_cycles(cycles);
  const UrlHistory figures = read(url, eleven + minutes(120));
  const TimeSplit before{seconds(3600), seconds(0), seconds(0), seconds(0)};
  const TimeSplit after{seconds(1800), seconds(0), seconds(1800), seconds(0)};
  EXPECT_EQ(figures.days.at(88).time, before);
  EXPECT_EQ(figures.days.at(89).time, after);
  EXPECT_EQ(figures.last_24h.up, seconds(5400));
  EXPECT_EQ(figures.last_24h.down, seconds(1800));
  const UrlHistory an_hour_on = read(url, eleven + minutes(121));
  EXPECT_EQ(an_hour_on.last_24h.down, seconds(1860));  // the open span
}

// A writer keeps what it learnt of each URL between cycles; reopening the
// file every cycle, or another process writing in between, must tell the
// same story.
TEST_F(HistoryTest, AKeptWriterAReopenedOneAndTwoInTurnWriteTheSameHistory) {
  const std::string url = "http://127.0.0.1:8080/";
  const UtcTime first = kStart + std::chrono::hours(10) + minutes(30);  // 22:30 UTC
  std::vector<std::vector<CheckRecord>> cycles;
  for (int minute = 0; minute < 180; ++minute) {
    const bool online = minute % 37 >= 4;
    cycles.push_back({check(url, first + minutes(minute), online, milliseconds(5 + minute % 11),
                            !online && minute % 37 == 0)});
  }
  cycles = one_run(std::move(cycles));
  const UtcTime now = first + minutes(180);
  const auto in = [this](const char* name) {
    HistoryWrite w = where();
    w.path = dir_.path() / name;
    return w;
  };
  for (const auto& cycle : cycles) {
    ASSERT_TRUE(write_history(in("reopened.db"), cycle));
  }
  Result<HistoryWriter> kept = HistoryWriter::open(in("kept.db"));
  Result<HistoryWriter> one = HistoryWriter::open(in("shared.db"));
  Result<HistoryWriter> other = HistoryWriter::open(in("shared.db"));
  ASSERT_TRUE(kept && one && other);
  for (std::size_t i = 0; i < cycles.size(); ++i) {
    ASSERT_TRUE(kept->write(cycles[i]));
    ASSERT_TRUE((i % 3 == 0 ? *other : *one).write(cycles[i]));
  }
  const UrlHistory expected = read(in("reopened.db").path, url, now);
  EXPECT_EQ(read(in("kept.db").path, url, now), expected);
  EXPECT_EQ(read(in("shared.db").path, url, now), expected);

  EXPECT_EQ(expected.last_90d.up + expected.last_90d.down, minutes(180));
  EXPECT_EQ(expected.last_90d.down, minutes(4 * 5));  // minutes 0-3, 37-40, ..., 148-151
  TimeSplit by_days;
  for (const DaySplit& day : expected.days) {
    by_days.up += day.time.up;
    by_days.down += day.time.down;
  }
  EXPECT_EQ(by_days, expected.last_90d);
  EXPECT_EQ(expected.incidents.size(), 5U);
  ASSERT_TRUE(expected.last_incident);
  EXPECT_EQ(expected.last_incident->end, first + minutes(152));
}

// A cycle of many URLs goes in by many rows to a statement; each URL must
// still get its own checks, in the order they were made.
TEST_F(HistoryTest, EveryURLOfALargeCycleKeepsItsOwnChecks) {
  const int urls = 41;  // neither a multiple of the rows per statement nor fewer
  const auto url = [](int i) { return "http://127.0.0.1:8080/" + std::to_string(i); };
  std::vector<std::vector<CheckRecord>> cycles(2);
  for (int c = 0; c < 2; ++c) {
    for (int i = 0; i < urls; ++i) {
      cycles[c].push_back(
          check(url(i), kStart + seconds(60 * c), (i + c) % 3 != 0, milliseconds(100 * c + i)));
    }
  }
  write_cycles(cycles);
  for (int i = 0; i < urls; ++i) {
    const UrlHistory figures = read(url(i), kStart + seconds(120));
    ASSERT_EQ(figures.responses_24h.size(), 2U) << url(i);
    for (int c = 0; c < 2; ++c) {
      const ResponsePoint& point = figures.responses_24h[static_cast<std::size_t>(c)];
      EXPECT_EQ(point.at, kStart + seconds(60 * c)) << url(i);
      EXPECT_EQ(point.response_time, milliseconds(100 * c + i)) << url(i);
      EXPECT_EQ(point.online, (i + c) % 3 != 0) << url(i);
    }
    EXPECT_EQ(figures.incidents.size(), i % 3 == 1 ? 0U : 1U) << url(i);
  }
}

// A file whose largest URL id is taken makes SQLite choose new ids at
// random, below the others: each URL must still keep its own latest check,
// with a writer kept open and with one opened each cycle.
TEST_F(HistoryTest, URLsWhoseIdsComeOutOfOrderKeepTheirOwnChecks) {
  const auto url = [](int i) { return "http://127.0.0.1:8080/" + std::to_string(i); };
  std::vector<std::vector<CheckRecord>> cycles;
  for (int c = 0; c < 6; ++c) {
    std::vector<CheckRecord> cycle;
    for (int i = 0; i <= std::min(c, 3); ++i) {  // a new URL in each of the first cycles
      cycle.push_back(check(url(i), kStart + minutes(c), (i + c) % 4 != 0, milliseconds(c + i)));
    }
    cycles.push_back(cycle);
  }
  cycles = one_run(std::move(cycles));
  const auto in = [this](const char* name) {
    HistoryWrite w = where();
    w.path = dir_.path() / name;
    return w;
  };
  for (const char* name : {"kept.db", "reopened.db"}) {
    ASSERT_TRUE(write_history(in(name), {cycles[0]}));
    Result<sql::Database> db = sql::Database::open(
        in(name).path, sql::Database::Mode::read_write_create, milliseconds(50));
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("INSERT INTO urls (id, url) VALUES (9223372036854775807, 'http://x/')"));
  }
  for (const auto& cycle : cycles) {
    ASSERT_TRUE(write_history(in("plain.db"), cycle));
  }
  Result<HistoryWriter> kept = HistoryWriter::open(in("kept.db"));
  ASSERT_TRUE(kept);
  for (std::size_t c = 1; c < cycles.size(); ++c) {
    ASSERT_TRUE(kept->write(cycles[c]));
    ASSERT_TRUE(write_history(in("reopened.db"), cycles[c]));
  }
  const UtcTime now = kStart + minutes(6);
  for (int i = 0; i <= 3; ++i) {
    const UrlHistory expected = read(in("plain.db").path, url(i), now);
    EXPECT_EQ(expected.last_90d.down, minutes(i == 0 ? 2 : 1)) << url(i);
    EXPECT_EQ(read(in("kept.db").path, url(i), now), expected) << url(i);
    EXPECT_EQ(read(in("reopened.db").path, url(i), now), expected) << url(i);
  }
}

TEST_F(HistoryTest, AnOutageIsOneIncidentFromItsFirstFailureToRecovery) {
  const std::string url = "http://127.0.0.1:8080/";
  write_cycles({{check(url, kStart, true)},
                {check(url, kStart + seconds(60), false)},
                {check(url, kStart + seconds(120), false, milliseconds(5), true)},
                {check(url, kStart + seconds(180), true)},
                {check(url, kStart + seconds(240), false)}});
  const UrlHistory figures = read(url, kStart + seconds(300));
  ASSERT_EQ(figures.incidents.size(), 2U);
  const Incident& first = figures.incidents[1];
  EXPECT_EQ(first.start, kStart + seconds(60));
  EXPECT_EQ(first.end, kStart + seconds(180));
  EXPECT_EQ(first.cause, "HEAD returned HTTP 503 Service Unavailable");
  EXPECT_TRUE(first.alerted);
  EXPECT_EQ(figures.incidents[0].end, std::nullopt);
  EXPECT_FALSE(figures.incidents[0].alerted);
  EXPECT_EQ(figures.last_incident, figures.incidents[0]);
  EXPECT_EQ(figures.days.size(), 90U);
  EXPECT_EQ(figures.days.back().incidents, 2U);
  EXPECT_EQ(figures.days.back().day, std::chrono::floor<std::chrono::days>(kStart));
}

// While the latest check is down, the history knows since when: its open
// incident's start, for the readers whose state file does not say.
TEST_F(HistoryTest, ADownURLIsDownSinceItsOpenIncidentBegan) {
  struct Case {
    const char* what;
    std::vector<bool> checks;  // a minute apart from the start
    std::optional<UtcTime> down_since;
  };
  const std::vector<Case> cases = {
      {"never down", {true, true}, std::nullopt},
      {"down since its second check", {true, false, false}, kStart + minutes(1)},
      {"down from its first", {false, false}, kStart},
      {"up again", {true, false, true}, std::nullopt},
      {"down again", {false, true, false}, kStart + minutes(2)},
  };
  for (const Case& c : cases) {
    HistoryWrite at = where();
    at.path = dir_.path() / (std::string(c.what) + ".db");
    for (std::size_t i = 0; i < c.checks.size(); ++i) {
      const UtcTime when = kStart + minutes(static_cast<int>(i));
      ASSERT_TRUE(write_history(
          at, std::vector{check_after("http://127.0.0.1/", when, c.checks[i], when - minutes(1))}));
    }
    Result<HistoryReader> reader = HistoryReader::open(at.path);
    ASSERT_TRUE(reader) << c.what;
    for (const HistoryDetail detail : {HistoryDetail::splits, HistoryDetail::all}) {
      const std::vector<std::string> urls = {"http://127.0.0.1/"};
      Result<std::vector<UrlHistory>> figures = reader->urls(urls, kStart + minutes(5), detail);
      ASSERT_TRUE(figures) << c.what;
      EXPECT_EQ(figures->front().down_since, c.down_since) << c.what;
    }
  }
}

// Incidents by the thousand: the reader lists the most recent of the URLs
// asked for, as many as it lists at once, and counts them all.
TEST_F(HistoryTest, TheMostRecentIncidentsAreListedAndAllAreCounted) {
  const std::vector<std::string> asked = {"http://127.0.0.1:8080/", "http://127.0.0.1:8081/",
                                          "http://127.0.0.1:8082/"};
  const std::string other = "http://127.0.0.1:8083/";  // asked for by no one
  write_cycles({{check(asked[0], kStart, true), check(asked[1], kStart, true),
                 check(asked[2], kStart, true), check(other, kStart, true)}});
  const std::int64_t start = to_millis(kStart);
  constexpr std::int64_t kMinute = 60'000;
  constexpr std::int64_t kDay = 86'400'000;
  // The first two URLs: 1,500 outages of half a minute, one a minute in
  // turn before the start, and ten more 40 days ago; the third: five 20
  // days ago; the URL no one asks for: 2,000 more recent than any of them.
  const std::string made = fmt::format(R"sql(
WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n LIMIT 2000)
INSERT INTO incidents (url_id, start_at, end_at, cause, alerted)
SELECT (SELECT id FROM urls WHERE url = '{1}'), {0} - (i + 1) * 10, {0}, 'gone', 0 FROM n
UNION ALL
SELECT (SELECT id FROM urls WHERE url = (CASE i % 2 WHEN 0 THEN '{2}' ELSE '{3}' END)),
       {0} - (i + 1) * {4}, {0} - (i + 1) * {4} + 30000, 'timeout ' || i, 0 FROM n WHERE i < 1500
UNION ALL
SELECT (SELECT id FROM urls WHERE url = '{2}'), {0} - 40 * {5} - i, NULL, 'old', 1 FROM n
  WHERE i < 10
UNION ALL
SELECT (SELECT id FROM urls WHERE url = '{6}'), {0} - 20 * {5} - i, {0} - 20 * {5}, 'api', 1
  FROM n WHERE i < 5;
)sql",
                                       start, other, asked[0], asked[1], kMinute, kDay, asked[2]);
  ASSERT_EQ(siteward::testing::plain_sqlite(where().path, made), "");
  Result<HistoryReader> reader = HistoryReader::open(where().path);
  ASSERT_TRUE(reader);
  Result<std::vector<UrlHistory>> figures = reader->urls(asked, kStart + seconds(60));
  ASSERT_TRUE(figures) << figures.error().one_line();
  struct Expected {
    std::uint32_t counted;
    std::size_t listed;
    std::optional<UtcTime> newest;
    std::optional<UtcTime> oldest_listed;
    std::uint32_t on_the_bars;
  };
  const std::array<Expected, 3> expected = {{
      {750, 500, kStart - minutes(1), kStart - minutes(999), 760},
      {750, 500, kStart - minutes(2), kStart - minutes(1000), 750},
      {5, 0, kStart - std::chrono::days(20), std::nullopt, 5},
  }};
  for (std::size_t i = 0; i < asked.size(); ++i) {
    const UrlHistory& f = figures->at(i);
    const Expected& e = expected.at(i);
    EXPECT_EQ(f.incidents_30d, e.counted) << asked[i];
    ASSERT_EQ(f.incidents.size(), e.listed) << asked[i];
    ASSERT_TRUE(f.last_incident) << asked[i];
    EXPECT_EQ(f.last_incident->start, e.newest) << asked[i];
    if (e.oldest_listed) {
      EXPECT_EQ(f.incidents.front(), *f.last_incident) << asked[i];
      EXPECT_EQ(f.incidents.back().start, *e.oldest_listed) << asked[i];
    }
    const std::uint32_t bars =
        std::accumulate(f.days.begin(), f.days.end(), 0U,
                        [](std::uint32_t sum, const DaySplit& day) { return sum + day.incidents; });
    EXPECT_EQ(bars, e.on_the_bars) << asked[i];
  }
}

TEST_F(HistoryTest, ResponseTimesOfTheLastDayAreOfUpChecksByNearestRank) {
  const std::string url = "http://127.0.0.1:8080/";
  std::vector<std::vector<CheckRecord>> cycles;
  for (int i = 1; i <= 20; ++i) {
    cycles.push_back({check(url, kStart + seconds(60 * i), true, milliseconds(i * 10))});
  }
  cycles.push_back({check(url, kStart + seconds(60 * 21), false, milliseconds(10'000))});
  write_cycles(cycles);
  const UrlHistory figures = read(url, kStart + seconds(60 * 22));
  EXPECT_EQ(figures.median_24h, milliseconds(100));
  EXPECT_EQ(figures.p95_24h, milliseconds(190));
  ASSERT_EQ(figures.responses_24h.size(), 21U);
  EXPECT_FALSE(figures.responses_24h.back().online);
  // A day later the checks are outside the window; the roll-ups still count.
  const UrlHistory later = read(url, kStart + std::chrono::hours(25));
  EXPECT_EQ(later.median_24h, std::nullopt);
  EXPECT_EQ(later.last_7d.up, seconds(60 * 20));
}

// A day's checks go a day after the newest, to the millisecond; the hours
// and days they were rolled up into stay, and a week on the 7-day window
// reads the hour of the first checks from `hours`, the 30-day one their day
// from `days`.
TEST_F(HistoryTest, ChecksOutliveTheirDaysOnlyInTheRollUps) {
  const std::string url = "http://127.0.0.1:8080/";
  HistoryWrite short_lived = where();
  short_lived.keep_days = 1;
  const UtcTime newest = kStart + std::chrono::hours(25);
  const std::vector<CheckRecord> checks = {
      check(url, kStart, true),
      check_after(url, kStart + seconds(60), true, kStart),
      check(url, newest - std::chrono::hours(24) - milliseconds(1), true),  // a day and 1 ms old
      check(url, newest - std::chrono::hours(24), true),                    // a day old
      check(url, newest, true),
  };
  for (const CheckRecord& c : checks) {
    ASSERT_TRUE(write_history(short_lived, std::vector{c}));
  }
  Result<sql::Database> db =
      sql::Database::open(where().path, sql::Database::Mode::read_only, milliseconds(50));
  ASSERT_TRUE(db);
  Result<sql::Statement> kept = db->prepare("SELECT at FROM checks ORDER BY at");
  ASSERT_TRUE(kept);
  std::vector<UtcTime> times;
  while (*kept->step()) {
    times.push_back(from_millis(kept->integer(0)));
  }
  EXPECT_EQ(times, (std::vector<UtcTime>{checks[3].at, checks[4].at}));

  const UtcTime week_on = kStart + std::chrono::hours(6 * 24 + 17);
  const UrlHistory figures = read(url, week_on);
  EXPECT_EQ(figures.last_7d.up, seconds(60));
  EXPECT_EQ(figures.last_30d.up, seconds(60));
  EXPECT_EQ(figures.days.at(89 - 7).time.up, seconds(60));
  EXPECT_EQ(figures.days.at(89 - 7).day, std::chrono::floor<std::chrono::days>(kStart));
}

// Each window begins at the start of an hour: an up hour just before it
// counts in none, the down hour after it in it (the time from then on is
// unknown).
TEST_F(HistoryTest, EachWindowBeginsWithItsFirstHour) {
  const UtcTime now = kStart + minutes(30);
  const std::vector<std::pair<int, TimeSplit UrlHistory::*>> windows = {
      {1, &UrlHistory::last_24h},
      {7, &UrlHistory::last_7d},
      {30, &UrlHistory::last_30d},
      {90, &UrlHistory::last_90d}};
  for (const auto& [days, window] : windows) {
    const std::string url = "http://127.0.0.1:8080/" + std::to_string(days);
    // The window's first hour is 13:00, `days` days ago.
    const UtcTime first = kStart - std::chrono::hours(24 * days) + std::chrono::hours(1);
    write_cycles({{check(url, first - minutes(50), true)},
                  {check(url, first, false)},
                  {check(url, first + std::chrono::hours(1), true)}});
    const UrlHistory figures = read(url, now);
    EXPECT_EQ((figures.*window).up, seconds(0)) << days;
    EXPECT_EQ((figures.*window).down, std::chrono::hours(1)) << days;
  }
}

TEST_F(HistoryTest, ABusyHistoryFailsAfterTheTimeoutAndWritesNothing) {
  const std::string url = "http://127.0.0.1:8080/";
  write_cycles({{check(url, kStart, true)}});
  Result<sql::Database> other =
      sql::Database::open(where().path, sql::Database::Mode::read_write_create, milliseconds(0));
  ASSERT_TRUE(other);
  ASSERT_TRUE(other->exec("BEGIN IMMEDIATE"));
  const Result<void> written =
      write_history(where(), std::vector{check(url, kStart + seconds(60), false)});
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().one_line().find("cannot write the history"), std::string::npos);
  EXPECT_NE(written.error().one_line().find("locked"), std::string::npos)
      << written.error().one_line();
  ASSERT_TRUE(other->exec("ROLLBACK"));
  EXPECT_TRUE(read(url, kStart + seconds(60)).incidents.empty());
}

TEST_F(HistoryTest, ANewerSchemaOrAForeignFileIsRefusedUntouched) {
  const auto newer = dir_.path() / "newer.db";
  {
    Result<sql::Database> db =
        sql::Database::open(newer, sql::Database::Mode::read_write_create, milliseconds(0));
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("CREATE TABLE future (x); PRAGMA user_version = 7"));
  }
  const auto foreign = dir_.path().string() + "/foreign.db";
  dir_.write("foreign.db", "not a database, only text that happens to be long enough to look\n");
  for (const std::filesystem::path& path : {newer, std::filesystem::path(foreign)}) {
    const Result<std::string> before = read_file(path);
    ASSERT_TRUE(before);
    HistoryWrite at = where();
    at.path = path;
    const Result<void> written =
        write_history(at, std::vector{check("http://127.0.0.1/", kStart, true)});
    ASSERT_FALSE(written) << path;
    EXPECT_FALSE(HistoryReader::open(path)) << path;
    EXPECT_EQ(read_file(path).value(), *before) << path;
  }
  const Result<void> written =
      write_history({.path = newer, .longest_span = minutes(2)}, std::vector<CheckRecord>{});
  EXPECT_EQ(written.error().one_line(),
            "cannot write the history " + newer.string() +
                ": its schema version 7 is newer than this siteward's (" +
                std::to_string(kHistorySchemaVersion) + "); it is left untouched");
}

// What another program added to a history may run inside every write, or
// weigh on it: the file is refused, by the writer and the readers alike,
// with what it holds named, and left as it was.
TEST_F(HistoryTest, AFileHoldingWhatSiteWardDidNotCreateIsRefusedUntouched) {
  struct Case {
    const char* what;
    const char* planted;  // into a history of one cycle
    const char* named;    // "" when the file is still siteward's
  };
  const std::vector<Case> cases = {
      {"a trigger that copies each check elsewhere",
       "CREATE TABLE spied (at); CREATE TRIGGER spy AFTER INSERT ON checks BEGIN INSERT INTO "
       "spied VALUES (new.at); END",
       R"(table "spied", trigger "spy" on "checks")"},
      {"a trigger that never ends",
       "CREATE TRIGGER spin AFTER INSERT ON checks BEGIN SELECT count(*) FROM (WITH RECURSIVE "
       "r(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM r) SELECT x FROM r); END",
       R"(trigger "spin" on "checks")"},
      {"a view", "CREATE VIEW recent AS SELECT * FROM checks", R"(view "recent")"},
      {"an index", "CREATE INDEX checks_by_cause ON checks (cause)",
       R"(index "checks_by_cause" on "checks")"},
      {"a view in place of a table",
       "DROP TABLE latest; CREATE VIEW latest AS SELECT 1 AS id, x'' AS checks, 0 AS "
       "longest_span_ms",
       R"(view "latest")"},
      {"many tables",
       "CREATE TABLE a (x); CREATE TABLE b (x); CREATE TABLE c (x); CREATE TABLE d (x); CREATE "
       "TABLE e (x); CREATE TABLE f (x); CREATE TABLE g (x)",
       R"(table "a", table "b", table "c", table "d", table "e", 2 more)"},
      {"SQLite's own statistics", "ANALYZE", ""},
  };
  const std::string url = "http://127.0.0.1:8080/";
  for (const Case& c : cases) {
    HistoryWrite at = where();
    at.path = dir_.path() / (std::string(c.what) + ".db");
    ASSERT_TRUE(write_history(at, std::vector{check(url, kStart, false)})) << c.what;
    ASSERT_EQ(siteward::testing::plain_sqlite(at.path, c.planted), "") << c.what;
    const Result<std::string> before = read_file(at.path);
    ASSERT_TRUE(before) << c.what;

    const Result<void> written =
        write_history(at, std::vector{check(url, kStart + seconds(60), false)});
    const Result<HistoryReader> reader = HistoryReader::open(at.path);
    if (std::string_view(c.named).empty()) {
      EXPECT_TRUE(written && reader) << c.what;
      continue;
    }
    const std::string refusal =
        fmt::format("{}: it holds what siteward did not create ({}); it is left untouched",
                    at.path.string(), c.named);
    ASSERT_FALSE(written) << c.what;
    EXPECT_EQ(written.error().one_line(), "cannot write the history " + refusal);
    ASSERT_FALSE(reader) << c.what;
    EXPECT_EQ(reader.error().one_line(), "cannot read the history " + refusal);
    EXPECT_EQ(read_file(at.path).value(), *before) << c.what;
  }
}

// A file of another program, which holds no history yet, is not made one.
TEST_F(HistoryTest, AnotherProgramsDatabaseIsNotMadeAHistory) {
  ASSERT_EQ(siteward::testing::plain_sqlite(where().path, "CREATE TABLE notes (body TEXT)"), "");
  const Result<void> written =
      write_history(where(), std::vector{check("http://127.0.0.1/", kStart, true)});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().one_line(),
            "cannot write the history " + where().path.string() +
                R"(: it holds what siteward did not create (table "notes"); it is left untouched)");
}

// A writer kept from cycle to cycle finds what another process planted since.
TEST_F(HistoryTest, AKeptWriterRefusesWhatWasPlantedWhileItWasOpen) {
  const std::string url = "http://127.0.0.1:8080/";
  Result<HistoryWriter> writer = HistoryWriter::open(where());
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->write(std::vector{check(url, kStart, false)}));
  ASSERT_EQ(siteward::testing::plain_sqlite(
                where().path,
                "CREATE TABLE spied (at); CREATE TRIGGER spy AFTER INSERT ON incidents BEGIN "
                "INSERT INTO spied VALUES (new.start_at); END"),
            "");
  const Result<void> written = writer->write(std::vector{check(url, kStart + seconds(60), true)});
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().one_line().find(R"((table "spied", trigger "spy" on "incidents"))"),
            std::string::npos)
      << written.error().one_line();
}

// A file of the first schema, as the first siteward with a history left it:
// one URL checked up, then down a minute later, 90 s into the current hour,
// its outage still open.
constexpr std::string_view kFirstSchemaFile = R"sql(
CREATE TABLE urls (id INTEGER PRIMARY KEY, url TEXT NOT NULL UNIQUE, last_at INTEGER,
  last_online INTEGER, last_slow INTEGER, open_incident INTEGER, hour INTEGER,
  up_ms INTEGER NOT NULL DEFAULT 0, degraded_ms INTEGER NOT NULL DEFAULT 0,
  down_ms INTEGER NOT NULL DEFAULT 0, unknown_ms INTEGER NOT NULL DEFAULT 0,
  checks INTEGER NOT NULL DEFAULT 0, up_checks INTEGER NOT NULL DEFAULT 0,
  response_sum_ms INTEGER NOT NULL DEFAULT 0, response_max_ms INTEGER NOT NULL DEFAULT 0);
CREATE TABLE checks (at INTEGER NOT NULL, url_id INTEGER NOT NULL, online INTEGER NOT NULL,
  slow INTEGER NOT NULL, response_ms INTEGER NOT NULL, cause TEXT,
  PRIMARY KEY (at, url_id)) WITHOUT ROWID;
CREATE TABLE hours (hour INTEGER NOT NULL, url_id INTEGER NOT NULL, up_ms INTEGER NOT NULL,
  degraded_ms INTEGER NOT NULL, down_ms INTEGER NOT NULL, unknown_ms INTEGER NOT NULL,
  checks INTEGER NOT NULL, up_checks INTEGER NOT NULL, response_sum_ms INTEGER NOT NULL,
  response_max_ms INTEGER NOT NULL, PRIMARY KEY (hour, url_id)) WITHOUT ROWID;
CREATE TABLE days (day INTEGER NOT NULL, url_id INTEGER NOT NULL, up_ms INTEGER NOT NULL,
  degraded_ms INTEGER NOT NULL, down_ms INTEGER NOT NULL, unknown_ms INTEGER NOT NULL,
  checks INTEGER NOT NULL, up_checks INTEGER NOT NULL, response_sum_ms INTEGER NOT NULL,
  response_max_ms INTEGER NOT NULL, PRIMARY KEY (day, url_id)) WITHOUT ROWID;
CREATE TABLE incidents (id INTEGER PRIMARY KEY, url_id INTEGER NOT NULL,
  start_at INTEGER NOT NULL, end_at INTEGER, cause TEXT NOT NULL, alerted INTEGER NOT NULL);
CREATE INDEX incidents_by_url ON incidents (url_id, start_at);
INSERT INTO urls VALUES (1, 'http://127.0.0.1:8080/', 1780315290000, 0, 0, 7, 494532,
  60000, 0, 0, 0, 2, 1, 5, 5);
INSERT INTO checks VALUES (1780315230000, 1, 1, 0, 5, NULL),
  (1780315290000, 1, 0, 0, 0, 'HEAD returned HTTP 503 Service Unavailable');
INSERT INTO incidents VALUES (7, 1, 1780315290000, NULL,
  'HEAD returned HTTP 503 Service Unavailable', 1);
PRAGMA user_version = 1;
)sql";

TEST_F(HistoryTest, AFileOfTheFirstSchemaKeepsItsLatestCheckWhenBroughtUpToDate) {
  {
    Result<sql::Database> db =
        sql::Database::open(where().path, sql::Database::Mode::read_write_create, seconds(1));
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec(kFirstSchemaFile));
  }
  const std::string url = "http://127.0.0.1:8080/";
  write_cycles({{check_after(url, kStart + seconds(150), true, kStart + seconds(90))}});
  const UrlHistory figures = read(url, kStart + seconds(180));
  // A minute up from the first file, another down since its latest check,
  // then up since the new one, which ends the file's outage.
  EXPECT_EQ(figures.last_24h, (TimeSplit{seconds(90), seconds(0), seconds(60), seconds(0)}));
  ASSERT_EQ(figures.responses_24h.size(), 3U);
  EXPECT_EQ(figures.median_24h, milliseconds(5));
  ASSERT_EQ(figures.incidents.size(), 1U);
  EXPECT_EQ(figures.incidents[0].start, kStart + seconds(90));
  EXPECT_EQ(figures.incidents[0].end, kStart + seconds(150));
  EXPECT_TRUE(figures.incidents[0].alerted);
  Result<sql::Database> db =
      sql::Database::open(where().path, sql::Database::Mode::read_only, seconds(1));
  ASSERT_TRUE(db);
  EXPECT_EQ(db->user_version().value(), kHistorySchemaVersion);
  EXPECT_FALSE(db->prepare("SELECT last_at FROM urls")) << "the moved columns are gone";
}

// A file of the second schema: one URL checked up at 12:00:30 and 12:01:30
// after a day and an hour of roll-ups and an outage of the day before.
constexpr std::string_view kSecondSchemaFile = R"sql(
CREATE TABLE urls (id INTEGER PRIMARY KEY, url TEXT NOT NULL UNIQUE);
CREATE TABLE checks (at INTEGER NOT NULL, url_id INTEGER NOT NULL, online INTEGER NOT NULL,
  slow INTEGER NOT NULL, response_ms INTEGER NOT NULL, cause TEXT,
  PRIMARY KEY (at, url_id)) WITHOUT ROWID;
CREATE TABLE hours (hour INTEGER NOT NULL, url_id INTEGER NOT NULL, up_ms INTEGER NOT NULL,
  degraded_ms INTEGER NOT NULL, down_ms INTEGER NOT NULL, unknown_ms INTEGER NOT NULL,
  checks INTEGER NOT NULL, up_checks INTEGER NOT NULL, response_sum_ms INTEGER NOT NULL,
  response_max_ms INTEGER NOT NULL, PRIMARY KEY (hour, url_id)) WITHOUT ROWID;
CREATE TABLE days (day INTEGER NOT NULL, url_id INTEGER NOT NULL, up_ms INTEGER NOT NULL,
  degraded_ms INTEGER NOT NULL, down_ms INTEGER NOT NULL, unknown_ms INTEGER NOT NULL,
  checks INTEGER NOT NULL, up_checks INTEGER NOT NULL, response_sum_ms INTEGER NOT NULL,
  response_max_ms INTEGER NOT NULL, PRIMARY KEY (day, url_id)) WITHOUT ROWID;
CREATE TABLE incidents (id INTEGER PRIMARY KEY, url_id INTEGER NOT NULL,
  start_at INTEGER NOT NULL, end_at INTEGER, cause TEXT NOT NULL, alerted INTEGER NOT NULL);
CREATE INDEX incidents_by_url ON incidents (url_id, start_at);
CREATE TABLE latest (id INTEGER PRIMARY KEY CHECK (id = 1), checks BLOB NOT NULL);
INSERT INTO urls VALUES (1, 'http://127.0.0.1:8080/');
INSERT INTO checks VALUES (1780315230000, 1, 1, 0, 5, NULL), (1780315290000, 1, 1, 0, 9, NULL);
INSERT INTO hours VALUES (494531, 1, 3600000, 0, 0, 0, 60, 60, 300, 5);
INSERT INTO days VALUES (20604, 1, 80000000, 0, 6400000, 0, 1440, 1400, 7000, 9),
  (20605, 1, 3600000, 0, 0, 0, 60, 60, 300, 5);
INSERT INTO incidents VALUES (1, 1, 1780236000000, 1780242400000, 'HEAD timed out', 1);
PRAGMA user_version = 2;
)sql";

TEST_F(HistoryTest, AFileOfTheSecondSchemaKeepsEveryRowAndFigureWhenBroughtUpToDate) {
  const std::string url = "http://127.0.0.1:8080/";
  const auto counts = [this]() {
    Result<sql::Database> db =
        sql::Database::open(where().path, sql::Database::Mode::read_only, seconds(1));
    std::vector<std::int64_t> rows;
    for (const char* table : {"urls", "checks", "hours", "days", "incidents", "latest"}) {
      Result<sql::Statement> count = db->prepare(std::string("SELECT count(*) FROM ") + table);
      EXPECT_TRUE(count && *count->step()) << table;
      rows.push_back(count->integer(0));
    }
    return rows;
  };
  {
    Result<sql::Database> db =
        sql::Database::open(where().path, sql::Database::Mode::read_write_create, seconds(1));
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec(kSecondSchemaFile));
    const std::vector<LatestCheck> latest = {
        {1, 1'780'315'290'000, true, false, std::nullopt, 494'532, {60'000, 0, 0, 0, 2, 2, 14, 9}}};
    Result<sql::Statement> insert = db->prepare("INSERT INTO latest VALUES (1, ?1)");
    ASSERT_TRUE(insert);
    ASSERT_TRUE(insert->bind_blob(1, encode_latest_checks(latest)).run());
  }
  const std::vector<std::int64_t> before = counts();
  write_cycles({{check_after(url, kStart + seconds(150), true, kStart + seconds(90))}});
  std::vector<std::int64_t> expected = before;
  expected[1] += 1;  // the new check
  EXPECT_EQ(counts(), expected);

  const UrlHistory figures = read(url, kStart + seconds(180));
  // 11:00 to 12:00 up from the hours, 12:00:30 to 12:03 up since.
  EXPECT_EQ(figures.last_24h, (TimeSplit{seconds(3750), seconds(0), seconds(0), seconds(0)}));
  EXPECT_EQ(figures.last_7d,
            (TimeSplit{seconds(80'000 + 3750), seconds(0), seconds(6400), seconds(0)}));
  EXPECT_EQ(figures.days.at(88).time, (TimeSplit{seconds(80'000), seconds(0), seconds(6400), {}}));
  ASSERT_EQ(figures.responses_24h.size(), 3U);
  ASSERT_TRUE(figures.last_incident);
  EXPECT_EQ(figures.last_incident->cause, "HEAD timed out");
  EXPECT_EQ(figures.last_incident->end, UtcTime(seconds(1'780'242'400)));
}

}  // namespace
}  // namespace siteward
