#include "report/status_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace siteward {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const UtcTime kMade{std::chrono::sys_days{2026y / 12 / 31} + 15h};

Snapshot example() {
  TargetSnapshot shop;
  shop.name = "<script>alert(1)</script>";
  shop.url = "https://127.0.0.1/shop\xff";
  shop.state = TargetState::down;
  shop.since = kMade - 2h;
  shop.last_checked = kMade;
  shop.detail = "HEAD returned HTTP 503 Service Unavailable";
  shop.last_24h = {.up = 86400s - 1s, .degraded = 0s, .down = 1s, .unknown = 0s};
  shop.median_24h = 120ms;
  shop.incidents_30d = 1;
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
  TargetSnapshot fresh;
  fresh.name = "fresh";
  fresh.url = "http://127.0.0.1/";
  return {.made = kMade, .with_history = true, .targets = {shop, fresh}, .incidents = {outage}};
}

TEST(StatusJson, HoldsThePageDataForScripts) {
  const std::string text = render_status_json(example());
  ASSERT_TRUE(text.ends_with("}\n"));
  const json doc = json::parse(text);
  EXPECT_EQ(doc["made"], "2026-12-31T15:00:00Z");
  EXPECT_EQ(doc["summary"],
            json::parse(R"({"targets":2,"up":0,"failing":0,"down":1,"unknown":1})"));
  const json& shop = doc["targets"][0];
  EXPECT_EQ(shop["name"], "<script>alert(1)</script>");
  EXPECT_EQ(shop["url"], "https://127.0.0.1/shop\xEF\xBF\xBD");
  EXPECT_EQ(shop["state"], "down");
  EXPECT_EQ(shop["since"], "2026-12-31T13:00:00Z");
  EXPECT_EQ(shop["uptime"], json::parse(R"({"24h":0.999988,"7d":null,"30d":null,"90d":null})"));
  EXPECT_EQ(shop["response_ms"], json::parse(R"({"median_24h":120,"p95_24h":null})"));
  EXPECT_EQ(shop["last_incident"]["end"], nullptr);
  EXPECT_EQ(shop["days"], json::parse(R"({"first":"2026-12-30","uptime":[null,0.866666],
      "up_seconds":[0,46800],"degraded_seconds":[0,60],"down_seconds":[0,7200],
      "unknown_seconds":[86400,0],"incidents":[0,1]})"));
  const json& fresh = doc["targets"][1];
  EXPECT_EQ(fresh["state"], "unknown");
  EXPECT_EQ(fresh["last_checked"], nullptr);
  EXPECT_EQ(fresh["days"], nullptr);
  EXPECT_EQ(doc["incidents"].size(), 1U);
  EXPECT_EQ(doc["incidents"][0]["alerted"], true);
}

TEST(StatusJson, NeverRoundsUptimeUpToOne) {
  Snapshot snapshot{
      .made = kMade, .with_history = true, .targets = {TargetSnapshot{}}, .incidents = {}};
  snapshot.targets[0].last_24h = {.up = 9'999'999s, .degraded = 0s, .down = 1s, .unknown = 0s};
  const json doc = json::parse(render_status_json(snapshot));
  EXPECT_EQ(doc["targets"][0]["uptime"]["24h"].dump(), "0.999999");
}

}  // namespace
}  // namespace siteward
