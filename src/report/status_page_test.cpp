/*
 * Renders small snapshots, built by hand around one fixed time, and looks for exact pieces of HTML
 * in the page. The checks cover escaping and links, the banner with the tab's title and icon, the
 * order of the rows, the day bars with their key, and the list of incidents with its notes.
 * Because whole fragments are compared, a change to the markup, the wording or the quoting in the
 * page code needs the matching change here. Positions in the page serve where order or number
 * matters.
 */
#include "report/status_page.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report/html_text.h"

namespace siteward {
namespace {

using namespace std::chrono_literals;

// At 15:00 the day is 54000 s old, which the figures of the day bars below add up to. A fixed time
// also lets the expected dates be written out.
const UtcTime kMade{std::chrono::sys_days{2026y / 12 / 31} + 15h};

// Everything else keeps its default, so a test sets just the fields that it is about.
TargetSnapshot target(std::string name, std::string url, TargetState state) {
  TargetSnapshot t;
  t.name = std::move(name);
  t.url = std::move(url);
  t.state = state;
  return t;
}

// Finds a fragment anywhere in the page, so a fragment must hold enough markup to tell a row from
// the banner or the style sheet.
bool has(const std::string& page, const std::string& text) {
  return page.find(text) != std::string::npos;
}

TEST(StatusPage, ShowsAHostileNameAsTextAndNoScriptUrlAsALink) {
  Snapshot snapshot{.made = kMade, .with_history = true, .targets = {}, .incidents = {}};
  // The name would be markup if left unescaped. The URL has nothing to escape, so only the test of
  // its scheme keeps it from becoming a link.
  snapshot.targets.push_back(
      target("<script>alert(1)</script>", "javascript:alert(1)", TargetState::down));
  // The reverse case: the scheme makes this a link, and its quote and bracket would end the
  // attribute and open an image if they were not escaped.
  snapshot.targets.push_back(
      target("quote", "https://127.0.0.1/\"><img src=x onerror=alert(2)>", TargetState::up));
  snapshot.incidents.push_back({.url = "javascript:alert(1)",
                                .name = "<script>alert(1)</script>",
                                .start = kMade - 1h,
                                .end = std::nullopt,
                                .cause = "HTTP 500 <b>oops</b>",
                                .alerted = true});
  const std::string page = render_status_page(snapshot);
  EXPECT_FALSE(has(page, "<script")) << page;
  EXPECT_FALSE(has(page, "<img")) << page;
  // The page has <b> elements of its own, so the search includes the word that follows the tag in
  // the cause.
  EXPECT_FALSE(has(page, "<b>oops")) << page;
  EXPECT_FALSE(has(page, "href=\"javascript")) << page;
  EXPECT_TRUE(has(page, "<h3>&lt;script&gt;alert(1)&lt;/script&gt;</h3>")) << page;
  // Not being a link must not hide the URL: it is still there as text.
  EXPECT_TRUE(has(page, "<span class=url>javascript:alert(1)</span>")) << page;
  EXPECT_TRUE(has(page,
                  "<a class=url href=\"https://127.0.0.1/&quot;&gt;&lt;img src=x "
                  "onerror=alert(2)&gt;\">"))
      << page;
  EXPECT_TRUE(has(page, "<td>HTTP 500 &lt;b&gt;oops&lt;/b&gt;</td>")) << page;
}

// An offline monitor never says "all up": the states are from before.
TEST(StatusPage, SaysWhenTheMonitorIsOffline) {
  Snapshot snapshot{.made = kMade, .with_history = true, .targets = {}, .incidents = {}};
  snapshot.targets.push_back(target("a", "https://127.0.0.1/", TargetState::up));
  // Shows first that the same snapshot reads "all up" while online, so that the change below comes
  // from offline_since alone.
  EXPECT_TRUE(has(render_status_page(snapshot), "<title>siteward: all up</title>"));
  snapshot.offline_since = kMade - 1h;
  const std::string page = render_status_page(snapshot);
  EXPECT_TRUE(has(page, "<title>siteward: monitor offline</title>")) << page;
  EXPECT_TRUE(has(page,
                  "<header class=\"banner off\"><p class=site>siteward</p><h1>⚠ Monitor offline "
                  "since " +
                      page_time(kMade - 1h)))
      << page;
  // The target is still recorded as up, yet the usual headline must be gone from the whole page.
  EXPECT_FALSE(has(page, "All 1 target up")) << page;
}

// The operator's title is outside text like any other.
TEST(StatusPage, NamesItselfWithTheOperatorsTitle) {
  Snapshot snapshot{.made = kMade, .with_history = true, .targets = {}, .incidents = {}};
  snapshot.targets.push_back(target("a", "https://127.0.0.1/", TargetState::down));
  const std::string page =
      render_status_page(snapshot, {.title = "Acme <Shop> & \"Co\"", .refresh_seconds = 60});
  // Both places must show the title escaped exactly once; a second pass would turn "&lt;" into
  // "&amp;lt;".
  const std::string escaped = "Acme &lt;Shop&gt; &amp; &quot;Co&quot;";
  EXPECT_TRUE(has(page, "<title>" + escaped + ": 1 down</title>")) << page;
  EXPECT_TRUE(has(page, "<header class=\"banner down\"><p class=site>" + escaped +
                            "</p><h1>▼ 1 of 1 down</h1>"))
      << page;
  EXPECT_FALSE(has(page, "<Shop>")) << page;
}

// A page left open in a browser follows the cycles: it reloads once a cycle.
TEST(StatusPage, ReloadsItselfAtTheInterval) {
  // No targets are needed, as the refresh time stands in the head, which does not depend on them.
  const Snapshot snapshot{.made = kMade, .with_history = true, .targets = {}, .incidents = {}};
  for (const std::uint64_t seconds : {1U, 60U, 300U, 86400U}) {
    const std::string page = render_status_page(snapshot, {.refresh_seconds = seconds});
    EXPECT_TRUE(
        has(page, "<meta http-equiv=\"refresh\" content=\"" + std::to_string(seconds) + "\">\n"))
        << seconds;
  }
}

TEST(StatusPage, NeedsNothingFromOutside) {
  Snapshot snapshot{.made = kMade, .with_history = true, .targets = {}, .incidents = {}};
  snapshot.targets.push_back(target("a", "https://127.0.0.1/", TargetState::up));
  const std::string page = render_status_page(snapshot);
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>\n<html lang=\"en\">")) << page;
  // Each of these would make a browser load something or run a script. The footer's link to
  // status.json is not among them, since it is followed only on a click.
  for (const std::string outside : {"<script", " src=", "url(", "@import", "@font-face"}) {
    EXPECT_FALSE(has(page, outside)) << outside;
  }
  // The one link is the tab's icon, and it is in the page itself.
  const std::string link = R"(<link rel="icon" href="data:image/svg+xml,)";
  EXPECT_TRUE(has(page, link)) << page;
  // The first and the last match being the same means that there is exactly one link element; the
  // next line shows that it is the icon.
  EXPECT_EQ(page.find("<link"), page.rfind("<link")) << page;
  EXPECT_EQ(page.find("<link"), page.find(link)) << page;
  EXPECT_TRUE(has(page, "prefers-color-scheme:dark")) << page;
}

TEST(StatusPage, TheTabsIconHasTheBannersColour) {
  struct Case {
    TargetState state;
    bool offline;
    std::string fill;
  };
  // A failing target leaves the icon green. The last case is both down and offline, where grey
  // must win over red.
  const std::vector<Case> cases = {
      {TargetState::up, false, "%2317804a"},
      {TargetState::failing, false, "%2317804a"},
      {TargetState::down, false, "%23d1242f"},
      {TargetState::down, true, "%2359636e"},
  };
  for (const Case& c : cases) {
    Snapshot snapshot{.made = kMade, .with_history = true, .targets = {}, .incidents = {}};
    snapshot.targets.push_back(target("a", "https://127.0.0.1/", c.state));
    if (c.offline) {
      snapshot.offline_since = kMade - 1h;
    }
    const std::string page = render_status_page(snapshot);
    // The end of the drawing is part of the search, so a colour elsewhere in the page cannot
    // satisfy it.
    EXPECT_TRUE(has(page, "fill='" + c.fill + "'/%3E%3C/svg%3E\">")) << c.fill;
  }
}

TEST(StatusPage, BannerCountsWhatIsDown) {
  struct Case {
    std::vector<TargetState> states;
    std::string headline;
  };
  using S = TargetState;
  // These follow the branches of the headline: no targets, the singular and the plural, some down,
  // and the two wordings for failing and unchecked ones.
  const std::vector<Case> cases = {
      {{}, "▲ No targets"},
      {{S::up, S::up}, "▲ All 2 targets up"},
      {{S::up}, "▲ All 1 target up"},
      {{S::up, S::down, S::down}, "▼ 2 of 3 down"},
      {{S::up, S::failing}, "▲ All 2 targets up, 1 failing"},
      {{S::up, S::unknown}, "▲ All checked targets up (1 not checked yet)"},
  };
  for (const Case& c : cases) {
    Snapshot snapshot{.made = kMade, .with_history = true, .targets = {}, .incidents = {}};
    for (const TargetState state : c.states) {
      snapshot.targets.push_back(target("n", "http://127.0.0.1/", state));
    }
    const std::string page = render_status_page(snapshot);
    // The arrow, the headline and the time are matched in one piece, which also shows that nothing
    // stands between them.
    EXPECT_TRUE(has(page, "<p class=site>siteward</p><h1>" + c.headline +
                              "</h1><p>Updated 2026-12-31 15:00 UTC</p>"))
        << c.headline << "\n"
        << page.substr(page.find("<header"), 200);
  }
}

TEST(StatusPage, PutsDownTargetsFirstThenFileOrder) {
  Snapshot snapshot{.made = kMade, .with_history = true, .targets = {}, .incidents = {}};
  // Two targets are down and two are not, with the groups interleaved, so that both the move to
  // the front and the order within each group are tested.
  snapshot.targets = {target("first", "http://127.0.0.1/1", TargetState::up),
                      target("second", "http://127.0.0.1/2", TargetState::down),
                      target("third", "http://127.0.0.1/3", TargetState::failing),
                      target("fourth", "http://127.0.0.1/4", TargetState::down)};
  // One start comes from the target itself, the other from its open incident. That incident has no
  // alert, which must not matter for the row.
  snapshot.targets[1].since = kMade - 2h - 5min;
  snapshot.targets[3].last_incident = Incident{.url = "http://127.0.0.1/4",
                                               .name = "fourth",
                                               .start = kMade - 1h,
                                               .end = std::nullopt,
                                               .cause = "timeout",
                                               .alerted = false};
  const std::string page = render_status_page(snapshot);
  std::vector<std::size_t> at;
  // The names are listed in the order expected on the page. Searching for the heading finds the
  // row itself, and rising positions prove the order.
  for (const std::string name : {"second", "fourth", "first", "third"}) {
    at.push_back(page.find("<h3>" + name + "</h3>"));
    ASSERT_NE(at.back(), std::string::npos) << name;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
  // 15:00 less 2 h 5 min is 12:55; the next check takes its 14:00 from the incident's start.
  EXPECT_TRUE(has(page, "▼ Down</b> since 2026-12-31 12:55 UTC (2 h 5 min)")) << page;
  EXPECT_TRUE(has(page, "▼ Down</b> since 2026-12-31 14:00 UTC (1 h)")) << page;
}

TEST(StatusPage, BeforeAnyHistoryEverythingReadsAsUnknown) {
  Snapshot snapshot{.made = kMade, .with_history = true, .targets = {}, .incidents = {}};
  snapshot.targets.push_back(target("new", "http://127.0.0.1/", TargetState::unknown));
  const std::string page = render_status_page(snapshot);
  EXPECT_TRUE(has(page, "○ Not checked yet")) << page;
  EXPECT_TRUE(has(page, "24 h <b>–</b>")) << page;
  EXPECT_TRUE(has(page, "No checks in the last 24 h")) << page;
  EXPECT_TRUE(has(page, "<p class=axis>No data yet</p>")) << page;
  // The 90 days ending on Dec 31 begin on Oct 3: 29 days of October, 30 of November and 31 of
  // December. Days without data in a row share one bar, whose --d gives its width in days.
  EXPECT_TRUE(has(page, "<i class=n style=--d:90 title=\"Oct 3 – Dec 31: no data\">")) << page;
  EXPECT_TRUE(has(page, "Incidents in the last 30 days</h2>\n<p class=\"none\">None.</p>")) << page;
}

// A little downtime and slowness are told apart, by the bars and by the key.
TEST(StatusPage, EachKindOfDayHasAMarkThatTheKeyNames) {
  struct Case {
    TimeSplit time;
    std::string bar;
    bool slow_in_key;
  };
  // Time up and time down add up to 54000 s; degraded time is part of the time up. So 53900 /
  // 54000 gives 99.81%, a brief outage, and 50000 / 54000 gives 92.59%, a longer one. In the
  // fourth case downtime outranks slowness, in the bar and in the key alike.
  const std::vector<Case> cases = {
      {{.up = 54000s, .degraded = 0s, .down = 0s, .unknown = 0s},
       "<i title=\"Dec 31: 100%\">",
       false},
      {{.up = 54000s, .degraded = 60s, .down = 0s, .unknown = 0s},
       "<i class=v title=\"Dec 31: 100%, slow\">",
       true},
      {{.up = 53900s, .degraded = 0s, .down = 100s, .unknown = 0s},
       "<i class=y title=\"Dec 31: 99.81%\">",
       false},
      {{.up = 53900s, .degraded = 60s, .down = 100s, .unknown = 0s},
       "<i class=y title=\"Dec 31: 99.81%\">",
       false},
      {{.up = 50000s, .degraded = 0s, .down = 4000s, .unknown = 0s},
       "<i class=r title=\"Dec 31: 92.59%\">",
       false},
  };
  const std::string key =
      "<p class=\"legend key\"><span><i></i>Up all day</span><span><i class=y></i>Down briefly "
      "(99% or more up)</span><span><i class=r></i>Down longer</span>";
  const std::string slow_key = "<span><i class=v></i>Up, but slow at times</span>";
  for (const Case& c : cases) {
    Snapshot snapshot{.made = kMade, .with_history = true, .targets = {}, .incidents = {}};
    snapshot.targets.push_back(target("shop", "http://127.0.0.1/", TargetState::up));
    // A single day, that of the snapshot, so its bar is the only one with figures.
    snapshot.targets.back().days = {
        {.day = std::chrono::floor<std::chrono::days>(kMade), .time = c.time, .incidents = 0}};
    const std::string page = render_status_page(snapshot);
    EXPECT_TRUE(has(page, c.bar)) << c.bar;
    // The key is matched up to its closing tag, so an extra entry fails the test as surely as a
    // missing one.
    EXPECT_TRUE(has(
        page, key + (c.slow_in_key ? slow_key : "") + "<span><i class=n></i>No data</span></p>"))
        << c.bar;
    // The word beside the state comes from the latest check, not from the days: a slow day alone
    // must not bring it out.
    EXPECT_FALSE(has(page, ">Slow</b>")) << c.bar;
  }
  // The two marks differ in the style sheet too.
  const std::string page = render_status_page(Snapshot{});
  // The style sheet is in every page, so an empty snapshot is enough to read its rules.
  EXPECT_TRUE(has(page, ".bars .y,.key .y{background:var(--y)}")) << page;
  EXPECT_TRUE(has(page, ".bars .v,.key .v{background:linear-gradient(var(--v) 0 35%,var(--g) 0)}"))
      << page;
}

// The flag is set without any slow day, the reverse of the case above: the word must appear from
// the flag alone.
TEST(StatusPage, ALatestCheckThatWasSlowIsSaidBesideTheState) {
  Snapshot snapshot{.made = kMade, .with_history = true, .targets = {}, .incidents = {}};
  snapshot.targets.push_back(target("shop", "http://127.0.0.1/", TargetState::up));
  snapshot.targets.back().slow = true;
  EXPECT_TRUE(
      has(render_status_page(snapshot), "<b class=s>▲ Up</b> <b style=color:var(--v)>Slow</b>"));
}

// An incident without an end is one that is still going on. The address is the same for all, as
// the incident table shows names only.
Incident outage(std::string name, UtcTime start, std::optional<UtcTime> end, bool alerted) {
  return {.url = "http://127.0.0.1/",
          .name = std::move(name),
          .start = start,
          .end = end,
          .cause = "HEAD returned HTTP 503 Service Unavailable",
          .alerted = alerted};
}

// One open incident and 60 closed ones make 61, above the limit of 50 rows. The closed ones start
// 50 h before the snapshot, on Dec 29 at 13:00, and end 5 min later.
TEST(StatusPage, ListsIncidentsWithTheirLengthAndCutsALongList) {
  Snapshot snapshot{.made = kMade, .with_history = true, .targets = {}, .incidents = {}};
  snapshot.incidents.push_back(outage("shop", kMade - 3h, std::nullopt, true));
  for (int i = 0; i < 60; ++i) {
    snapshot.incidents.push_back(outage("api", kMade - 50h, kMade - 49h - 55min, true));
  }
  const std::string page = render_status_page(snapshot);
  EXPECT_TRUE(has(page,
                  "<tr><td>shop</td><td>2026-12-31 12:00 UTC</td><td>ongoing, 3 h so far</td>"
                  "<td>HEAD returned HTTP 503 Service Unavailable</td></tr>"))
      << page;
  EXPECT_TRUE(has(page, "<tr><td>api</td><td>2026-12-29 13:00 UTC</td><td>5 min</td>")) << page;
  EXPECT_TRUE(has(page,
                  "The 50 most recent of 61 are shown; <a href=\"status.json\">status.json</a> "
                  "holds them all."))
      << page;
  // Beyond what the history lists, only a count is known.
  snapshot.incidents_omitted = 939;
  // The 61 listed and the 939 omitted make 1000 failures, so "of 61" would now be wrong and must
  // disappear, along with the claim that status.json holds them all.
  const std::string cut = render_status_page(snapshot);
  // The match runs from the end of the table to the end of the section, which fixes the order of
  // the two notes and rules out a third.
  EXPECT_TRUE(has(cut,
                  "</tbody></table>\n<p class=\"none\">The 50 most recent are shown.</p>\n<p "
                  "class=\"none\"><a href=\"status.json\">status.json</a> lists the 61 most recent "
                  "failures of the last 30 days; 939 older ones are only counted.</p>\n</section>"))
      << cut;
}

// A failure that no alert went out for (too short for --confirm-cycles) is
// no public incident: it is counted, never listed.
TEST(StatusPage, ListsOnlyTheOutagesAnAlertWentOutFor) {
  struct Case {
    std::vector<bool> alerted;  // newest first
    std::vector<std::string> rows;
    std::string after;
  };
  const std::string none = "Incidents in the last 30 days</h2>\n<p class=\"none\">None.</p>\n";
  const std::string one =
      "<p class=\"none\">1 failure too short to be confirmed (no alert went "
      "out) is counted in the uptime and the bars, not listed here.</p>";
  const std::string two =
      "<p class=\"none\">2 failures too short to be confirmed (no alert "
      "went out) are counted in the uptime and the bars, not listed here.</p>";
  // In the third case the alerted incident stands between two others, so the list must pick it out
  // rather than cut at the front or the back. The first and last cases have nothing unconfirmed
  // and must carry no note.
  const std::vector<Case> cases = {
      {{}, {}, none + "</section>"},
      {{false}, {}, none + one + "\n</section>"},
      {{false, true, false}, {"b"}, "</tbody></table>\n" + two + "\n</section>"},
      {{true, true}, {"a", "b"}, "</tbody></table>\n</section>"},
  };
  for (const Case& c : cases) {
    Snapshot snapshot{.made = kMade, .with_history = true, .targets = {}, .incidents = {}};
    for (std::size_t i = 0; i < c.alerted.size(); ++i) {
      // Names follow the position: "a" is the newest, "b" an hour older. Each incident lasts 5
      // min.
      const std::string name(1, static_cast<char>('a' + i));
      snapshot.incidents.push_back(outage(name, kMade - std::chrono::hours(i + 1),
                                          kMade - std::chrono::hours(i + 1) + 5min, c.alerted[i]));
    }
    const std::string page = render_status_page(snapshot);
    std::vector<std::string> rows;
    // Collects the first cell of each body row. The heading row uses <th> and does not match; the
    // 8 skipped characters are those of "<tr><td>", and the name ends at the next "<".
    for (auto at = page.find("<tr><td>"); at != std::string::npos;
         at = page.find("<tr><td>", at + 1)) {
      rows.push_back(page.substr(at + 8, page.find('<', at + 8) - at - 8));
    }
    EXPECT_EQ(rows, c.rows) << c.alerted.size();
    // The expected text runs on to the closing tag, so a note that should not be there is caught
    // as well.
    EXPECT_TRUE(has(page, c.after)) << page.substr(page.find("<section aria-labelledby=\"inc"));
  }
}

TEST(StatusPage, SaysHowLongRoundedForPeople) {
  Snapshot snapshot{.made = kMade, .with_history = true, .targets = {}, .incidents = {}};
  snapshot.targets.push_back(target("shop", "http://127.0.0.1/", TargetState::down));
  // An outage of 2 h 4 min 41 s reads as 2 h 5 min, and its start at 12:55:19 as 12:55.
  snapshot.targets.back().since = kMade - 2h - 4min - 41s;
  snapshot.incidents.push_back({.url = "http://127.0.0.1/",
                                .name = "shop",
                                .start = kMade - 2h - 4min - 41s,
                                .end = std::nullopt,
                                .cause = "timeout",
                                .alerted = true});
  // Lasts 15 min 59 s, which must round up to 16 min rather than be cut to 15.
  snapshot.incidents.push_back({.url = "http://127.0.0.1/",
                                .name = "shop",
                                .start = kMade - 50h,
                                .end = kMade - 50h + 15min + 59s,
                                .cause = "timeout",
                                .alerted = true});
  const std::string page = render_status_page(snapshot);
  EXPECT_TRUE(has(page, "▼ Down</b> since 2026-12-31 12:55 UTC (2 h 5 min)")) << page;
  EXPECT_TRUE(has(page, "<td>ongoing, 2 h 5 min so far</td>")) << page;
  EXPECT_TRUE(has(page, "<td>16 min</td>")) << page;
  // Durations end at a cell's tag or at a closing bracket, so these two searches would find
  // seconds in either place.
  EXPECT_FALSE(has(page, " s<")) << page;
  EXPECT_FALSE(has(page, " s)")) << page;
}

}  // namespace
}  // namespace siteward
