#include "report/status_page.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "report/html_text.h"

namespace siteward {
namespace {

using namespace std::chrono_literals;

const UtcTime kMade{std::chrono::sys_days{2026y / 12 / 31} + 15h};

TargetSnapshot target(std::string name, std::string url, TargetState state) {
  TargetSnapshot t;
  t.name = std::move(name);
  t.url = std::move(url);
  t.state = state;
  return t;
}

bool has(const std::string& page, const std::string& text) {
  return page.find(text) != std::string::npos;
}

TEST(StatusPage, ShowsAHostileNameAsTextAndNoScriptUrlAsALink) {
  Snapshot snapshot{.made = kMade, .with_history = true, .targets = {}, .incidents = {}};
  snapshot.targets.push_back(
      target("<script>alert(1)</script>", "javascript:alert(1)", TargetState::down));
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
  EXPECT_FALSE(has(page, "<b>oops")) << page;
  EXPECT_FALSE(has(page, "href=\"javascript")) << page;
  EXPECT_TRUE(has(page, "<h3>&lt;script&gt;alert(1)&lt;/script&gt;</h3>")) << page;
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
  EXPECT_TRUE(has(render_status_page(snapshot), "<title>Status: all up</title>"));
  snapshot.offline_since = kMade - 1h;
  const std::string page = render_status_page(snapshot);
  EXPECT_TRUE(has(page, "<title>Status: monitor offline</title>")) << page;
  EXPECT_TRUE(has(
      page, "<header class=\"banner off\"><h1>⚠ Monitor offline since " + page_time(kMade - 1h)))
      << page;
  EXPECT_FALSE(has(page, "All 1 target up")) << page;
}

TEST(StatusPage, NeedsNothingFromOutside) {
  Snapshot snapshot{.made = kMade, .with_history = true, .targets = {}, .incidents = {}};
  snapshot.targets.push_back(target("a", "https://127.0.0.1/", TargetState::up));
  const std::string page = render_status_page(snapshot);
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>\n<html lang=\"en\">")) << page;
  for (const std::string outside : {"<script", "<link", " src=", "url(", "@import", "@font-face"}) {
    EXPECT_FALSE(has(page, outside)) << outside;
  }
  EXPECT_TRUE(has(page, "prefers-color-scheme:dark")) << page;
}

TEST(StatusPage, BannerCountsWhatIsDown) {
  struct Case {
    std::vector<TargetState> states;
    std::string headline;
  };
  using S = TargetState;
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
    EXPECT_TRUE(has(page, "<h1>" + c.headline + "</h1><p>Updated 2026-12-31 15:00 UTC</p>"))
        << c.headline << "\n"
        << page.substr(page.find("<header"), 200);
  }
}

TEST(StatusPage, PutsDownTargetsFirstThenFileOrder) {
  Snapshot snapshot{.made = kMade, .with_history = true, .targets = {}, .incidents = {}};
  snapshot.targets = {target("first", "http://127.0.0.1/1", TargetState::up),
                      target("second", "http://127.0.0.1/2", TargetState::down),
                      target("third", "http://127.0.0.1/3", TargetState::failing),
                      target("fourth", "http://127.0.0.1/4", TargetState::down)};
  snapshot.targets[1].since = kMade - 2h - 5min;
  snapshot.targets[3].last_incident = Incident{.url = "http://127.0.0.1/4",
                                               .name = "fourth",
                                               .start = kMade - 1h,
                                               .end = std::nullopt,
                                               .cause = "timeout",
                                               .alerted = false};
  const std::string page = render_status_page(snapshot);
  std::vector<std::size_t> at;
  for (const std::string name : {"second", "fourth", "first", "third"}) {
    at.push_back(page.find("<h3>" + name + "</h3>"));
    ASSERT_NE(at.back(), std::string::npos) << name;
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));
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
  EXPECT_TRUE(has(page, "<i class=n style=--d:90 title=\"Oct 3 – Dec 31: no data\">")) << page;
  EXPECT_TRUE(has(page, "Incidents in the last 30 days</h2>\n<p class=\"none\">None.</p>")) << page;
}

TEST(StatusPage, TheLegendTellsOfSlowDaysOnlyWhereThereWasOne) {
  Snapshot snapshot{.made = kMade, .with_history = true, .targets = {}, .incidents = {}};
  snapshot.targets.push_back(target("shop", "http://127.0.0.1/", TargetState::up));
  snapshot.targets.back().days = {
      {.day = std::chrono::floor<std::chrono::days>(kMade),
       .time = {.up = 54000s, .degraded = 0s, .down = 0s, .unknown = 0s},
       .incidents = 0}};
  EXPECT_TRUE(has(render_status_page(snapshot), "amber: 99% or more, red:"));
  snapshot.targets.back().days.back().time.degraded = 60s;
  const std::string page = render_status_page(snapshot);
  EXPECT_TRUE(has(page, "amber: 99% or more or up but slow, red:")) << page;
  EXPECT_TRUE(has(page, "<i class=y title=\"Dec 31: 100%, slow\">")) << page;
  EXPECT_FALSE(has(page, ">Slow</b>")) << page;
  snapshot.targets.back().slow = true;
  EXPECT_TRUE(
      has(render_status_page(snapshot), "<b class=s>▲ Up</b> <b style=color:var(--y)>Slow</b>"));
}

TEST(StatusPage, ListsIncidentsWithTheirLengthAndCutsALongList) {
  Snapshot snapshot{.made = kMade, .with_history = true, .targets = {}, .incidents = {}};
  snapshot.incidents.push_back({.url = "http://127.0.0.1/",
                                .name = "shop",
                                .start = kMade - 3h,
                                .end = std::nullopt,
                                .cause = "HEAD returned HTTP 503 Service Unavailable",
                                .alerted = true});
  for (int i = 0; i < 60; ++i) {
    snapshot.incidents.push_back({.url = "http://127.0.0.1/",
                                  .name = "api",
                                  .start = kMade - 50h,
                                  .end = kMade - 49h - 55min,
                                  .cause = "timeout",
                                  .alerted = false});
  }
  const std::string page = render_status_page(snapshot);
  EXPECT_TRUE(has(page,
                  "<tr><td>shop</td><td>2026-12-31 12:00 UTC</td><td>ongoing, 3 h so far</td>"
                  "<td>HEAD returned HTTP 503 Service Unavailable</td></tr>"))
      << page;
  EXPECT_TRUE(has(page, "<tr><td>api</td><td>2026-12-29 13:00 UTC</td><td>5 min</td>")) << page;
  EXPECT_TRUE(has(page,
                  "The 50 most recent are shown; <a href=\"status.json\">status.json</a> "
                  "holds all 61."))
      << page;
  snapshot.incidents_omitted = 939;
  EXPECT_TRUE(has(render_status_page(snapshot),
                  "The 50 most recent of 1000 are shown; <a href=\"status.json\">status.json</a> "
                  "lists the 61 most recent."))
      << page;
}

}  // namespace
}  // namespace siteward
