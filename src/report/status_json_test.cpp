/*
 * Holds the status JSON against render_json: once "days" is taken out, both must parse to the same
 * document, with and without history, online and offline. The tests start from example() and
 * change their own copy of it before rendering. The day arrays and the one-line layout, which that
 * comparison does not cover, are checked against literal values.
 */
#include "report/status_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "report/render.h"

namespace siteward {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const UtcTime kMade{std::chrono::sys_days{2026y / 12 / 31} + 15h};

Snapshot example() {
  TargetSnapshot shop;
  shop.name = "<script>alert(1)</script>";
  // The lone byte 0xFF is not valid UTF-8; the output must hold U+FFFD (EF BF BD) in its place, or
  // the JSON would not parse.
  shop.url = "https://127.0.0.1/shop\xff";
  shop.state = TargetState::down;
  shop.since = kMade - 2h;
  shop.last_checked = kMade;
  shop.detail = "HEAD returned HTTP 503 Service Unavailable";
  shop.last_24h = {.up = 86400s - 1s, .degraded = 0s, .down = 1s, .unknown = 0s};
  shop.median_24h = 120ms;
  shop.incidents_30d = 1;
  // The second day is partial: 46800 s up and 7200 s down fill the 54000 s from midnight to 15:00.
  // The 60 s degraded lie within the time up, so the ratio is 46800 / 54000 = 0.8667.
  shop.days = {{.day = std::chrono::sys_days{2026y / 12 / 30},
                .time = {.up = 0s, .degraded = 0s, .down = 0s, .unknown = 86400s},
                .incidents = 0},
               {.day = std::chrono::sys_days{2026y / 12 / 31},
                .time = {.up = 46800s, .degraded = 60s, .down = 7200s, .unknown = 0s},
                .incidents = 1}};
  const Incident outage{.url = shop.url,
                        .name = shop.name,
                        .start = kMade - 2h,
                        .end = std::nullopt,
                        .cause = "HEAD returned HTTP 503 Service Unavailable",
                        .alerted = true};
  shop.last_incident = outage;
  // Left without days, so that its "days" must come out as null rather than as empty arrays.
  TargetSnapshot fresh;
  fresh.name = "fresh";
  fresh.url = "http://127.0.0.1/";
  return {.made = kMade, .with_history = true, .targets = {shop, fresh}, .incidents = {outage}};
}

// The members of each target but "days" are exactly what --json prints.
json without_days(json doc) {
  // The document was taken by value, so the caller's keeps its days. Erasing a key that is absent
  // does nothing, which lets the same helper serve a snapshot without history.
  for (json& target : doc["targets"]) {
    target.erase("days");
  }
  return doc;
}

TEST(StatusJson, IsTheJsonOfStatusWithTheDays) {
  for (const bool with_history : {true, false}) {
    Snapshot snapshot = example();
    snapshot.with_history = with_history;
    snapshot.incidents_omitted = 1500;
    const std::string text = render_status_json(snapshot);
    ASSERT_TRUE(text.ends_with("}\n"));
    ASSERT_EQ(text.find('\n'), text.size() - 1) << "one line";
    const json doc = json::parse(text);
    EXPECT_EQ(without_days(doc), json::parse(render_json(snapshot))) << text;
    EXPECT_EQ(doc["targets"][0].contains("days"), with_history);
    EXPECT_EQ(doc.contains("incidents_omitted"), with_history);
    // Without history the member is absent and value() gives the default, so this line tests the
    // number only when there is a history.
    EXPECT_EQ(doc.value("incidents_omitted", 1500), 1500);
  }
}

// While siteward cannot reach the network, both say so, and since when.
TEST(StatusJson, SaysWhenTheNetworkCannotBeReached) {
  Snapshot snapshot = example();
  EXPECT_EQ(json::parse(render_status_json(snapshot))["network_up"], true);
  EXPECT_FALSE(json::parse(render_status_json(snapshot)).contains("offline_since"));
  snapshot.offline_since = kMade - 10min;
  const json doc = json::parse(render_status_json(snapshot));
  EXPECT_EQ(doc["network_up"], false);
  EXPECT_EQ(doc["offline_since"], format_rfc3339(kMade - 10min, UtcOffset::zulu));
  EXPECT_EQ(without_days(doc), json::parse(render_json(snapshot)));
}

TEST(StatusJson, GivesTheDaysAsArraysAndTextAsUtf8) {
  const json doc = json::parse(render_status_json(example()));
  const json& shop = doc["targets"][0];
  EXPECT_EQ(shop["name"], "<script>alert(1)</script>");
  EXPECT_EQ(shop["url"], "https://127.0.0.1/shop\xEF\xBF\xBD");
  EXPECT_EQ(shop["days"], json::parse(R"({"first":"2026-12-30","ratio":[null,0.8666666666666667],
      "up_seconds":[0,46800],"degraded_seconds":[0,60],"down_seconds":[0,7200],
      "unknown_seconds":[86400,0],"incidents":[0,1]})"));
  EXPECT_EQ(doc["targets"][1]["days"], nullptr);
}

// Texts of printable ASCII are copied as they are, but for a backslash or a
// quote, which must still be escaped.
TEST(StatusJson, ReadsBackEachTextWithItsBackslashesAndQuotes) {
  for (const std::string text :
       {R"(C:\shop)", R"(ends in \)", R"(\u0041\n)", R"(say "hi")", R"(\")"}) {
    Snapshot snapshot = example();
    TargetSnapshot& shop = snapshot.targets[0];
    shop.name = text;
    shop.url = text;
    shop.detail = text;
    shop.last_incident->cause = text;
    snapshot.incidents[0].cause = text;
    // A parse error gives a discarded value here instead of an exception, so the failure can name
    // the text that caused it.
    const json doc = json::parse(render_status_json(snapshot), nullptr, /*allow_exceptions=*/false);
    ASSERT_FALSE(doc.is_discarded()) << text << " makes no JSON";
    const json& target = doc["targets"][0];
    EXPECT_EQ(target["name"], text);
    EXPECT_EQ(target["url"], text);
    EXPECT_EQ(target["detail"], text);
    EXPECT_EQ(target["last_incident"]["cause"], text);
    EXPECT_EQ(doc["incidents"][0]["cause"], text);
  }
}

}  // namespace
}  // namespace siteward
