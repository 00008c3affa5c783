#include "checking/decision.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace siteward {

// Failures read as the members that differ, not as bytes.
void PrintTo(const Decision& d, std::ostream* out) {
  const auto time = [](const std::optional<UtcTime>& t) {
    return t ? format_rfc3339(*t, UtcOffset::zulu) : std::string("-");
  };
  const UrlState& r = d.record;
  *out << "{online " << r.online << ", checked " << time(r.last_checked) << ", failures "
       << (r.failures ? std::to_string(*r.failures) : "-") << ", down_since " << time(r.down_since)
       << ", last_alert " << time(r.last_alert) << "; alert "
       << (d.alert ? alert_kind_name(*d.alert) : "-") << ", down since " << time(d.down_since)
       << ", recovered " << d.recovered_failures << "}";
}

namespace {

using namespace std::chrono_literals;

const UtcTime kNow{1'700'000'000s};
const UtcTime kBefore = kNow - 5min;  // the previous check
const UtcTime kSince = kNow - 2h;     // when the outage began
const CheckOutcome kUp{true, "HEAD returned HTTP 200 OK"};
const CheckOutcome kDown{false, "HEAD returned HTTP 503 Service Unavailable"};

UrlState stored(bool online, std::optional<std::uint32_t> failures = std::nullopt,
                std::optional<UtcTime> down_since = std::nullopt,
                std::optional<UtcTime> last_alert = std::nullopt) {
  return UrlState{online, kBefore, "before", failures, down_since, last_alert};
}

// The record written now for `outcome`, with the policy's members.
UrlState written(const CheckOutcome& outcome, std::optional<std::uint32_t> failures = std::nullopt,
                 std::optional<UtcTime> down_since = std::nullopt,
                 std::optional<UtcTime> last_alert = std::nullopt) {
  return UrlState{outcome.online, kNow, outcome.detail, failures, down_since, last_alert};
}

// The record of a down outcome not yet confirmed: still up.
UrlState counting(std::uint32_t failures, UtcTime down_since) {
  return UrlState{true, kNow, kDown.detail, failures, down_since};
}

AlertPolicy policy(std::uint8_t confirm, std::chrono::hours remind = 0h) {
  return AlertPolicy{confirm, remind};
}

TEST(Decide, Table) {
  struct Case {
    const char* name;
    std::optional<UrlState> previous;  // none: never seen
    CheckOutcome outcome;
    AlertPolicy policy;
    Decision expected;
    bool repeat = false;
  };
  const auto down = AlertKind::down;
  const auto online = AlertKind::online;
  const auto reminder = AlertKind::reminder;
  const std::vector<Case> cases = {
      // The defaults: every change between up and down, once, and no more
      // than the outcome kept.
      {"unseen, up", std::nullopt, kUp, {}, {written(kUp), std::nullopt}},
      {"unseen, down", std::nullopt, kDown, {}, {written(kDown), down}},
      {"up, up", stored(true), kUp, {}, {written(kUp), std::nullopt}},
      {"up, down", stored(true), kDown, {}, {written(kDown), down}},
      {"down, down", stored(false), kDown, {}, {written(kDown), std::nullopt}},
      {"down, up", stored(false), kUp, {}, {written(kUp), online}},
      {"down with a start, up",
       stored(false, {}, kSince, kSince),
       kUp,
       {},
       {written(kUp), online, kSince}},
      {"down with a start, down, no history kept",
       stored(false, {}, kSince, kSince),
       kDown,
       {},
       {written(kDown), std::nullopt}},
      {"unconfirmed, up", stored(true, 2, kSince), kUp, {}, {written(kUp), {}, {}, 2}},
      // Confirmation.
      {"unseen, first of three", std::nullopt, kDown, policy(3), {counting(1, kNow)}},
      {"unseen, confirmed at once",
       std::nullopt,
       kDown,
       policy(1, 4h),
       {written(kDown, {}, kNow, kNow), down}},
      {"up, first of three", stored(true), kDown, policy(3), {counting(1, kNow)}},
      {"second of three", stored(true, 1, kSince), kDown, policy(3), {counting(2, kSince)}},
      {"third of three",
       stored(true, 2, kSince),
       kDown,
       policy(3),
       {written(kDown, {}, kSince, kNow), down}},
      {"count at the lowered setting",
       stored(true, 3, kSince),
       kDown,
       policy(2),
       {written(kDown, {}, kSince, kNow), down}},
      {"lowered to one", stored(true, 1, kSince), kDown, policy(1), {written(kDown), down}},
      {"count without a start", stored(true, 1), kDown, policy(3), {counting(2, kNow)}},
      {"blip recovers", stored(true, 2, kSince), kUp, policy(3), {written(kUp), {}, {}, 2}},
      {"confirmed, down",
       stored(false, {}, kSince, kSince),
       kDown,
       policy(3),
       {written(kDown, {}, kSince, kSince)}},
      {"confirmed, up",
       stored(false, {}, kSince, kSince),
       kUp,
       policy(3),
       {written(kUp), online, kSince}},
      {"older record down, down", stored(false), kDown, policy(3), {written(kDown)}},
      {"older record down, up", stored(false), kUp, policy(3), {written(kUp), online}},
      // A second entry of the same URL in one cycle counts no further.
      {"repeat while counting",
       stored(true, 1, kSince),
       kDown,
       policy(3),
       {counting(1, kSince)},
       true},
      {"repeat after an up entry", stored(true), kDown, policy(3), {counting(1, kNow)}, true},
      {"repeat at the count",
       stored(true, 2, kSince),
       kDown,
       policy(2),
       {written(kDown, {}, kSince, kNow), down},
       true},
      // Reminders.
      {"reminder due",
       stored(false, {}, kSince, kNow - 4h),
       kDown,
       policy(1, 4h),
       {written(kDown, {}, kSince, kNow), reminder, kSince}},
      {"reminder overdue",
       stored(false, {}, kSince, kNow - 30h),
       kDown,
       policy(2, 4h),
       {written(kDown, {}, kSince, kNow), reminder, kSince}},
      {"reminder not yet due",
       stored(false, {}, kSince, kNow - 4h + 1s),
       kDown,
       policy(1, 4h),
       {written(kDown, {}, kSince, kNow - 4h + 1s)}},
      {"reminder without a start",
       stored(false, {}, {}, kNow - 5h),
       kDown,
       policy(1, 4h),
       {written(kDown, {}, {}, kNow), reminder}},
      {"older record: reminders count from now",
       stored(false),
       kDown,
       policy(1, 4h),
       {written(kDown, {}, {}, kNow)}},
      {"last alert in the future: count from now",
       stored(false, {}, kSince, kNow + 1h),
       kDown,
       policy(1, 4h),
       {written(kDown, {}, kSince, kNow)}},
      {"no reminders: the last alert is kept",
       stored(false, {}, kSince, kNow - 30h),
       kDown,
       policy(2),
       {written(kDown, {}, kSince, kNow - 30h)}},
      {"back up after reminders",
       stored(false, {}, kSince, kNow - 1h),
       kUp,
       policy(1, 4h),
       {written(kUp), online, kSince}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const UrlState* previous = c.previous ? &*c.previous : nullptr;
    EXPECT_EQ(decide(previous, c.outcome, c.policy, kNow, c.repeat), c.expected);
  }
}

// Runs of one down target across cycles: which cycles alert, and what.
TEST(Decide, AlertsAcrossCycles) {
  struct Case {
    const char* name;
    AlertPolicy policy;
    std::vector<std::pair<std::chrono::minutes, bool>> cycles;  // time from now, probe up
    std::vector<std::optional<AlertKind>> expected;
  };
  const auto down = AlertKind::down;
  const auto reminder = AlertKind::reminder;
  const std::vector<Case> cases = {
      {"three down cycles confirm, a fourth is quiet",
       policy(3),
       {{0min, false}, {5min, false}, {10min, false}, {15min, false}},
       {{}, {}, down, {}}},
      {"an up cycle starts the count again",
       policy(2),
       {{0min, false}, {5min, true}, {10min, false}, {15min, false}},
       {{}, {}, {}, down}},
      {"reminders every two hours",
       policy(1, 2h),
       {{0min, false}, {119min, false}, {120min, false}, {200min, false}, {240min, false}},
       {down, {}, reminder, {}, reminder}},
      {"a clock that goes back sends no reminder twice",
       policy(1, 2h),
       {{0min, false}, {120min, false}, {60min, false}, {121min, false}, {180min, false}},
       {down, reminder, {}, {}, reminder}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<UrlState> record;
    std::vector<std::optional<AlertKind>> alerts;
    for (const auto& [offset, up] : c.cycles) {
      Decision decision =
          decide(record ? &*record : nullptr, up ? kUp : kDown, c.policy, kNow + offset);
      alerts.push_back(decision.alert);
      record = std::move(decision.record);
    }
    EXPECT_EQ(alerts, c.expected);
  }
}

}  // namespace
}  // namespace siteward
