/*
 * Checks decide(), which takes the stored record of a URL, a new outcome, the alert policy, the
 * time and the turn, and returns the record to store next along with the alert to send, if there
 * is one. The first test makes single calls on hand-built records and compares the whole Decision.
 * The second starts from no record and feeds each returned record into the next call, so it shows
 * what a run of cycles sends. The helpers above the tests build records as left by an earlier
 * check or as written at kNow. The time is passed in, so no result depends on the real clock.
 */
#include "checking/decision.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

namespace siteward {

// Failures read as the members that differ, not as bytes.
void PrintTo(const Decision& d, std::ostream* out) {
  // An absent time prints as "-", so a missing start or last alert can be told from a wrong one.
  const auto time = [](const std::optional<UtcTime>& t) {
    return t ? format_rfc3339(*t, UtcOffset::zulu) : std::string("-");
  };
  // The record's down_since and the decision's own are printed apart because they can differ: when
  // a confirmed outage ends, the record has no start any more while the decision still carries it
  // for the alert.
  const UrlState& r = d.record;
  *out << "{online " << r.online << ", checked " << time(r.last_checked) << ", failures "
       << (r.failures ? std::to_string(*r.failures) : "-") << ", down_since " << time(r.down_since)
       << ", last_alert " << time(r.last_alert) << ", recent " << r.recent.value_or("-")
       << "; alert " << (d.alert ? alert_kind_name(*d.alert) : "-") << ", down since "
       << time(d.down_since) << ", recovered " << d.recovered_failures << ", discarded "
       << d.discarded_failures << "}";
}

namespace {

using namespace std::chrono_literals;

// Fixed, so that ages come out the same in each run; the second test adds its cycle offsets to it.
const UtcTime kNow{1'700'000'000s};
// Differs from kNow, so a result that kept the old last_checked fails: the expected records all
// carry kNow.
const UtcTime kBefore = kNow - 5min;  // the previous check
// Apart from both kNow and kBefore, so a case can tell a start that was kept (kSince) from one set
// by this call (kNow).
const UtcTime kSince = kNow - 2h;     // when the outage began
const CheckOutcome kUp{true, "HEAD returned HTTP 200 OK"};
const CheckOutcome kDown{false, "HEAD returned HTTP 503 Service Unavailable"};

// A record left by the previous check. Passing {} for `failures` skips it: stored(false, {},
// kSince, kSince) is an outage already alerted, while stored(true, 2, kSince) is still online with
// two down outcomes counted.
UrlState stored(bool online, std::optional<std::uint32_t> failures = std::nullopt,
                std::optional<UtcTime> down_since = std::nullopt,
                std::optional<UtcTime> last_alert = std::nullopt) {
  // The values follow the member order of UrlState. Swapping down_since and last_alert would still
  // compile, as both have the same type. `recent` is left empty, as in a record that counts in a
  // row.
  return UrlState{online, kBefore, "before", failures, down_since, last_alert};
}

// The record written now for `outcome`, with the policy's members.
UrlState written(const CheckOutcome& outcome, std::optional<std::uint32_t> failures = std::nullopt,
                 std::optional<UtcTime> down_since = std::nullopt,
                 std::optional<UtcTime> last_alert = std::nullopt) {
  // `online` comes from the outcome, so a down outcome written this way is a confirmed outage; one
  // still being counted needs counting() or counting_in().
  return UrlState{outcome.online, kNow, outcome.detail, failures, down_since, last_alert};
}

// The record of a down outcome not yet confirmed: still up.
UrlState counting(std::uint32_t failures, UtcTime down_since) {
  // `online` stays true although the detail is that of the down outcome, and last_alert stays
  // empty because nothing has been sent yet.
  return UrlState{true, kNow, kDown.detail, failures, down_since};
}

// A window as long as the count means "in a row": policy(3) wants three downs in the last three
// cycles. With `remind` at 0h no reminders are sent.
AlertPolicy policy(std::uint8_t confirm, std::chrono::hours remind = 0h) {
  return AlertPolicy{.confirm_cycles = confirm, .confirm_window = confirm, .remind_every = remind};
}

// "K of the last N cycles".
AlertPolicy window(std::uint8_t confirm, std::uint8_t cycles) {
  // With `cycles` above `confirm`, up cycles may lie between the downs: window(2, 4) alerts on
  // down, up, down.
  return AlertPolicy{.confirm_cycles = confirm, .confirm_window = cycles};
}

// A record counting down outcomes in a window of recent cycles, as stored
// before, or as written now for `outcome`.
UrlState counting_in(std::string recent, std::uint32_t failures, UtcTime down_since,
                     const CheckOutcome* outcome = nullptr) {
  // `recent` has one letter per cycle, oldest first, D for down and U for up. `failures` must be
  // the number of D letters in it, as nothing here derives it: "DDU" goes with 2.
  return UrlState{.online = true,
                  .last_checked = outcome != nullptr ? kNow : kBefore,
                  .last_detail = outcome != nullptr ? outcome->detail : "before",
                  .failures = failures,
                  .down_since = down_since,
                  .recent = std::move(recent)};
}

// Comparing whole decisions makes a case fail on members its name does not mention. In "third of
// three" the stored count of 2 and this down make 3, which meets policy(3): the record goes
// offline, drops its count, keeps kSince as the start and takes kNow as the last alert.
TEST(Decide, Table) {
  struct Case {
    const char* name;
    std::optional<UrlState> previous;  // none: never seen
    CheckOutcome outcome;
    // {} stands for the default policy, which alerts on the first down but writes neither a start
    // nor a last alert; policy(1, 4h) also alerts at once, yet sets both to kNow.
    AlertPolicy policy;
    // Members left out mean no alert, no start and zero counts. The two numbers at the end are the
    // failures recovered from and those discarded, so {}, {}, 0, 2 is a count of 2 lost to a gap.
    Decision expected;
    // Left out, it is the first entry of its cycle with no gap before it. With both flags set
    // `repeat` wins: the count stays at 2 and nothing is discarded.
    Turn turn{};
  };
  const auto down = AlertKind::down;
  const auto online = AlertKind::online;
  // The limit is inclusive: with reminders every 4h, an alert sent exactly 4h ago is due and one
  // sent a second later is not. Sending one moves last_alert to kNow and leaves down_since alone.
  // A last alert that is missing or in the future is set to kNow without an alert.
  const auto reminder = AlertKind::reminder;
  // A window keeps at most its N newest letters. "DUUU" and a down under window(2, 4) become
  // "UUUD": the oldest D drops out, the count stays at 1 and no alert is sent, though the start
  // remains kSince. An up instead gives "UUUU", and with no down left the count, window and start
  // are all cleared.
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
      {"down with a start, down: the defaults keep what a record has",
       stored(false, {}, kSince, kSince),
       kDown,
       {},
       {written(kDown, {}, kSince, kSince), std::nullopt}},
      {"counting, down: the defaults alert, keeping the start",
       stored(true, 2, kSince),
       kDown,
       {},
       {written(kDown, {}, kSince, kNow), down, kSince}},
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
       {written(kDown, {}, kSince, kNow), down, kSince}},
      {"count at the lowered setting",
       stored(true, 3, kSince),
       kDown,
       policy(2),
       {written(kDown, {}, kSince, kNow), down, kSince}},
      {"lowered to one",
       stored(true, 1, kSince),
       kDown,
       policy(1),
       {written(kDown, {}, kSince, kNow), down, kSince}},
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
       {.repeat = true}},
      {"repeat after an up entry",
       stored(true),
       kDown,
       policy(3),
       {counting(1, kNow)},
       {.repeat = true}},
      {"repeat at the count",
       stored(true, 2, kSince),
       kDown,
       policy(2),
       {written(kDown, {}, kSince, kNow), down, kSince},
       {.repeat = true}},
      // A gap in checking ends the count, and says what it lost.
      {"a count from before a gap starts afresh",
       UrlState{true, kNow - 8 * 24h, "before", 2, kNow - 8 * 24h - 10min},
       kDown,
       policy(3),
       {counting(1, kNow), {}, {}, 0, 2},
       {.after_gap = true}},
      {"a count without a gap goes on, however long ago it was written",
       UrlState{true, kNow - 8 * 24h, "before", 2, kSince},
       kDown,
       policy(3),
       {written(kDown, {}, kSince, kNow), down, kSince}},
      {"a window from before a gap starts afresh",
       counting_in("DDU", 2, kSince),
       kDown,
       window(3, 4),
       {counting_in("D", 1, kNow, &kDown), {}, {}, 0, 2},
       {.after_gap = true}},
      {"an up outcome after a gap drops the count without calling it recovered",
       stored(true, 2, kSince),
       kUp,
       policy(3),
       {written(kUp), {}, {}, 0, 2},
       {.after_gap = true}},
      {"a gap leaves an outage that was alerted as it was",
       stored(false, {}, kSince, kNow - 1h),
       kDown,
       policy(3, 4h),
       {written(kDown, {}, kSince, kNow - 1h)},
       {.after_gap = true}},
      {"a repeated entry counts with the first, gap or not",
       stored(true, 2, kSince),
       kDown,
       policy(3),
       {counting(2, kSince)},
       {.repeat = true, .after_gap = true}},
      // K of the last N cycles.
      {"window: first down",
       std::nullopt,
       kDown,
       window(2, 4),
       {counting_in("D", 1, kNow, &kDown)}},
      {"window: an up cycle moves it on",
       counting_in("D", 1, kSince),
       kUp,
       window(2, 4),
       {counting_in("DU", 1, kSince, &kUp)}},
      {"window: the second down in it alerts",
       counting_in("DU", 1, kSince),
       kDown,
       window(2, 4),
       {written(kDown, {}, kSince, kNow), down, kSince}},
      {"window: the oldest cycle drops out",
       counting_in("DUUU", 1, kSince),
       kDown,
       window(2, 4),
       {counting_in("UUUD", 1, kSince, &kDown)}},
      {"window: the last down leaves it",
       counting_in("DUUU", 1, kSince),
       kUp,
       window(2, 4),
       {written(kUp)}},
      {"window: a count in a row reads as downs",
       stored(true, 1, kSince),
       kDown,
       window(2, 4),
       {written(kDown, {}, kSince, kNow), down, kSince}},
      {"window: a second entry's down stands for the cycle",
       counting_in("DU", 1, kSince, &kUp),
       kDown,
       window(3, 4),
       {counting_in("DD", 2, kSince, &kDown)},
       {.repeat = true}},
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
      {"a last alert from a damaged file's far past makes a reminder due",
       stored(false, {}, kSince, *parse_rfc3339("1677-09-22T00:00:00Z")),
       kDown,
       policy(1, 4h),
       {written(kDown, {}, kSince, kNow), reminder, kSince}},
      {"back up after reminders",
       stored(false, {}, kSince, kNow - 1h),
       kUp,
       policy(1, 4h),
       {written(kUp), online, kSince}},
  };
  for (const Case& c : cases) {
    // All cases share one expectation, so the name is what tells which of them failed.
    SCOPED_TRACE(c.name);
    // Null stands for a URL never seen; otherwise it points into the case, which outlives the
    // call.
    const UrlState* previous = c.previous ? &*c.previous : nullptr;
    EXPECT_EQ(decide(previous, c.outcome, c.policy, kNow, c.turn), c.expected);
  }
}

// Runs of one down target across cycles: which cycles alert, and what.
TEST(Decide, AlertsAcrossCycles) {
  // `expected` needs one entry for each cycle, with {} for a quiet one, as the loop below records
  // every cycle.
  struct Case {
    const char* name;
    AlertPolicy policy;
    std::vector<std::pair<std::chrono::minutes, bool>> cycles;  // time from now, probe up
    std::vector<std::optional<AlertKind>> expected;
  };
  const auto down = AlertKind::down;
  const auto online = AlertKind::online;
  const auto reminder = AlertKind::reminder;
  // In the clock case alerts go out at 0 and 120 minutes. At 60 the last alert lies in the future,
  // so counting restarts there: 121 is only 61 minutes on and stays quiet, 180 is 120 on and is
  // due. In the last case DUD confirms at 10 and the recovery at 15 empties the window; had it
  // survived, the down at 20 would alert at once.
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
      {"flapping never confirms in a row",
       policy(2),
       {{0min, false}, {5min, true}, {10min, false}, {15min, true}, {20min, false}},
       {{}, {}, {}, {}, {}}},
      {"flapping confirms two of three; after recovery it counts again",
       window(2, 3),
       {{0min, false},
        {5min, true},
        {10min, false},
        {15min, true},
        {20min, false},
        {25min, true},
        {30min, false}},
       {{}, {}, down, online, {}, {}, down}},

  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so its first cycle is a URL never seen and no outage carries over.
    std::optional<UrlState> record;
    std::vector<std::optional<AlertKind>> alerts;
    for (const auto& [offset, up] : c.cycles) {
      Decision decision =
          decide(record ? &*record : nullptr, up ? kUp : kDown, c.policy, kNow + offset);
      alerts.push_back(decision.alert);
      // Replaced only once decide() has returned, because the pointer passed to it points into
      // this record.
      record = std::move(decision.record);
    }
    EXPECT_EQ(alerts, c.expected);
  }
}

}  // namespace
}  // namespace siteward
