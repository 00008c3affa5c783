/*
 * Runs whole check cycles against the fixture's fakes and compares what they leave behind: mails,
 * probes, log lines, observer results, history and the saved state file. A test writes a target
 * file, sets the answer for each URL in the fake prober and calls cycle(), or cycle_end() where
 * the way the cycle ended matters. State passes from one cycle to the next only through the file
 * on disk, so calling cycle() twice in a test plays two successive cycles of the program. The
 * fakes keep their records until a test clears them, and log_ holds the output of the last cycle
 * alone. Times can be compared exactly because the fake clock moves one second per reading.
 */
#include "checking/cycle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "checking/cycle_fixture.h"
#include "state/state_file.h"

// The cycle's order, records, policy, references and history.
namespace siteward {
namespace {

using namespace cycle_testing;  // NOLINT(google-build-using-namespace)
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// A URL without a record is treated as if it had been up: a first answer of up is no change, while
// a first answer of down is a change and sends the down mail. A return to up without an online
// alert is still a change, but shows only as a log line.
TEST_F(CycleTest, TransitionTable) {
  struct Case {
    std::optional<bool> stored;  // none: never seen
    bool up;
    bool has_online_alert;
    std::vector<SentMail> mails;
    bool back_up_line;
    bool changed;  // as the observer is told
  };
  const std::vector<Case> cases = {
      {std::nullopt, true, true, {}, false, false},
      {std::nullopt, false, true, {{"down", "http://a/", "A down"}}, false, true},
      {true, true, true, {}, false, false},
      {true, false, true, {{"down", "http://a/", "A down"}}, false, true},
      {false, false, true, {}, false, false},
      {false, true, true, {{"online", "http://a/", "A back"}}, false, true},
      {false, true, false, {}, true, true},
  };
  for (const Case& c : cases) {
    // The two arms are a bool and an int, so the stream prints an int: -1 for no record, 0 for
    // down, 1 for up.
    SCOPED_TRACE(::testing::Message() << "stored " << (c.stored ? *c.stored : -1) << " up " << c.up
                                      << " online alert " << c.has_online_alert);
    // All cases share one fixture. A record left by the case before would turn the "never seen"
    // cases into ordinary transitions.
    std::filesystem::remove(options_.state);
    if (c.stored) {
      store({{"http://a/", *c.stored}});
    }
    write_targets(entry("http://a/", "A", c.has_online_alert ? "A back" : ""));
    prober_.online = {{"http://a/", c.up}};
    mail_.sent.clear();
    observer_.results.clear();

    ASSERT_TRUE(cycle());
    EXPECT_EQ(mail_.sent, c.mails);
    // The observer's check time equals the clock's current value, so it is the last reading the
    // cycle took, also in the cases that sent a mail.
    EXPECT_EQ(observer_.results,
              std::vector<Recorded>({{"http://a/", c.up, c.changed, clock_.time}}));
    EXPECT_EQ(stored(), (std::map<std::string, bool>{{"http://a/", c.up}}));
    EXPECT_EQ(log_.find("no online alert configured for http://a/; state changed back to up") !=
                  std::string::npos,
              c.back_up_line);
  }
}

// B stands before A in the file, so an order sorted by URL, as in the state's map, would fail
// here.
TEST_F(CycleTest, LogsOneLinePerTargetInFileOrder) {
  const siteward::testing::ScopedEnv no_color("NO_COLOR", "1");
  // The expected text has the level directly before "siteward:" with no colour codes between, so
  // NO_COLOR is set before the log is initialised.
  log::init();
  write_targets(entry("http://b/", "B") + entry("http://a/", "A"));
  prober_.online = {{"http://a/", false}, {"http://b/", true}};
  ASSERT_TRUE(cycle());
  EXPECT_THAT(prober_.probed, ElementsAre("http://b/", "http://a/"));
  const auto up = log_.find("INFO siteward: UP   http://b/ (HEAD returned HTTP 200 OK)");
  const auto down = log_.find("WARN siteward: DOWN http://a/ (HEAD returned HTTP 503)");
  ASSERT_NE(up, std::string::npos) << log_;
  ASSERT_NE(down, std::string::npos) << log_;
  EXPECT_LT(up, down);
  log::init();
}

// Three cases in one run: A is down with a cause and gets a second, indented line; B is down
// without one and gets only its DOWN line; C has a cause but is up in the end, so its cause is not
// logged.
TEST_F(CycleTest, LogsTheCauseOfFailedRequestsRightAfterTheDownLine) {
  const siteward::testing::ScopedEnv no_color("NO_COLOR", "1");
  log::init();
  write_targets(entry("http://a/", "A") + entry("http://b/", "B") + entry("http://c/", "C"));
  prober_.online = {{"http://a/", false}, {"http://b/", false}, {"http://c/", true}};
  prober_.causes = {{"http://a/", "HEAD: Could not resolve host: a; GET: Timeout was reached"},
                    {"http://c/", "HEAD: Timeout was reached"}};
  ASSERT_TRUE(cycle());
  EXPECT_THAT(messages(), ElementsAre("DOWN http://a/ (HEAD returned HTTP 503)",
                                      "  HEAD: Could not resolve host: a; GET: Timeout was reached",
                                      "DOWN http://b/ (HEAD returned HTTP 503)",
                                      "UP   http://c/ (HEAD returned HTTP 200 OK)"));
  EXPECT_THAT(log_, HasSubstr(" WARN siteward:   HEAD: Could not resolve host"));
  // The record keeps only the outcome's detail. The cause goes to the log and not into
  // last_detail.
  EXPECT_EQ(load_state(options_.state)->urls.at("http://a/").last_detail, "HEAD returned HTTP 503");
  log::init();
}

// The second cycle finds the target still down and sends nothing, yet it must refresh the record:
// last_checked has to match the final clock reading of that second cycle, not of the first.
TEST_F(CycleTest, RecordsTimeAndDetailOfEveryProbe) {
  write_targets(entry("http://a/", "A"));
  prober_.online = {{"http://a/", false}};
  ASSERT_TRUE(cycle());
  ASSERT_TRUE(cycle());
  EXPECT_EQ(mail_.sent.size(), 1U) << "a target that stays down is mailed once";
  Result<StateFile> state = load_state(options_.state);
  ASSERT_TRUE(state);
  const UrlState& a = state->urls.at("http://a/");
  EXPECT_EQ(a.last_detail, "HEAD returned HTTP 503");
  EXPECT_EQ(a.last_checked, clock_.time);
}

// The mail's Detected time is read while it is composed, after the decision;
// the record's check time after the mail went out.
TEST_F(CycleTest, DetectedIsReadForTheMailAndTheCheckTimeAfterIt) {
  write_targets(entry("http://a/", "A"));
  prober_.online = {{"http://a/", false}};
  const UtcTime start = clock_.time;
  std::optional<UtcTime> clock_at_send;
  // Keeps the clock as it stood when the mail went out, without taking a reading, which would
  // itself move the clock on.
  mail_.after_send = [&] { clock_at_send = clock_.time; };
  ASSERT_TRUE(cycle());
  ASSERT_EQ(mail_.detected.size(), 1U);
  EXPECT_GT(mail_.detected[0], start + std::chrono::seconds(1)) << "read after the decision";
  // Equality means the clock was not read between the Detected time and the end of the send. With
  // start as 0, the cycle start is reading 1, the decision 2, Detected 3 and the check time 4.
  EXPECT_EQ(mail_.detected[0], clock_at_send);
  const UrlState a = load_state(options_.state)->urls.at("http://a/");
  EXPECT_GT(a.last_checked, mail_.detected[0]);
}

// Both entries are probed, but the first one's alert already turns the shared record to down. The
// second entry then sees a target that stays down and sends nothing.
TEST_F(CycleTest, SameUrlTwiceSharesOneEntryAndOneAlert) {
  write_targets(entry("http://a/", "First") + entry("http://a/", "Second"));
  prober_.online = {{"http://a/", false}};
  ASSERT_TRUE(cycle());
  EXPECT_THAT(prober_.probed, ElementsAre("http://a/", "http://a/"));
  EXPECT_EQ(mail_.sent, (std::vector<SentMail>{{"down", "http://a/", "First down"}}));
  EXPECT_EQ(stored(), (std::map<std::string, bool>{{"http://a/", false}}));
}

TEST_F(CycleTest, SameUrlWithOtherChecksKeepsARecordPerCheck) {
  const std::string welcome = "http://a/ [Expect \"Welcome\"]";
  const std::string no_error = "http://a/ [Status 200-299; Expect not \"Error\"]";
  write_targets(entry("http://a/", "Plain") + entry("http://a/", "Welcome") + "Expect: Welcome\n" +
                entry("http://a/", "NoError") + "Status: 200-299\nExpect not: Error\n");
  prober_.online = {{"http://a/", true}, {welcome, false}, {no_error, true}};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(cycle());
    EXPECT_EQ(stored(), (std::map<std::string, bool>{
                            {"http://a/", true}, {welcome, false}, {no_error, true}}));
  }
  // Each entry is judged against its own record: one down mail, not a pair
  // of mails in every cycle.
  EXPECT_EQ(mail_.sent, (std::vector<SentMail>{{"down", "http://a/", "Welcome down"}}));
  // The key with its bracketed checks only names the record; the request goes to the bare URL.
  EXPECT_THAT(prober_.probed, ::testing::Each(std::string("http://a/")));
}

// The threshold itself is not slow: 1234 ms against 1000 is reported, exactly 1000 ms is not.
// Without a Slow line even 60 seconds pass without remark, and a target that is down gets no SLOW
// line.
TEST_F(CycleTest, ASlowAnswerIsLoggedAfterItsUpLineAndKeptInItsRecordOnly) {
  using std::chrono::milliseconds;
  const siteward::testing::ScopedEnv no_color("NO_COLOR", "1");
  log::init();
  write_targets(entry("http://slow/", "Slow") + "Slow: 1000\n" + entry("http://fast/", "Fast") +
                "Slow: 1000\n" + entry("http://no-threshold/", "None") +
                entry("http://down/", "Down") + "Slow: 1000\n");
  prober_.online = {{"http://slow/", true},
                    {"http://fast/", true},
                    {"http://no-threshold/", true},
                    {"http://down/", false}};
  // The fake prober weighs these times against the entry's check only when the answer is up, so
  // the 5000 ms of the down target never become a slow value.
  prober_.took = {{"http://slow/", milliseconds(1234)},
                  {"http://fast/", milliseconds(1000)},
                  {"http://no-threshold/", milliseconds(60'000)},
                  {"http://down/", milliseconds(5000)}};
  ASSERT_TRUE(cycle());
  EXPECT_THAT(messages(), ElementsAre("UP   http://slow/ (HEAD returned HTTP 200 OK)",
                                      "SLOW http://slow/ (1234 ms > 1000 ms)",
                                      "UP   http://fast/ (HEAD returned HTTP 200 OK)",
                                      "UP   http://no-threshold/ (HEAD returned HTTP 200 OK)",
                                      "DOWN http://down/ (HEAD returned HTTP 503)"));
  EXPECT_THAT(log_, HasSubstr(" WARN siteward: SLOW http://slow/"));
  EXPECT_EQ(mail_.sent, (std::vector<SentMail>{{"down", "http://down/", "Down down"}}));
  const auto slow_records = [this] {
    std::map<std::string, std::optional<std::uint32_t>> found;
    const Result<StateFile> state = load_state(options_.state);
    if (!state) {
      // ASSERT_TRUE would return from the lambda without a value, which does not compile in one
      // that returns a map. The failure is added by hand and the empty map returned.
      ADD_FAILURE() << state.error().one_line();
      return found;
    }
    for (const auto& [url, record] : state->urls) {
      found[url] = record.slow_ms;
    }
    return found;
  };
  EXPECT_EQ(slow_records(), (std::map<std::string, std::optional<std::uint32_t>>{
                                {"http://down/", std::nullopt},
                                {"http://fast/", std::nullopt},
                                {"http://no-threshold/", std::nullopt},
                                {"http://slow/", 1234}}));
  // Fast again: the record forgets it was slow.
  prober_.took["http://slow/"] = milliseconds(20);
  ASSERT_TRUE(cycle());
  EXPECT_EQ(slow_records().at("http://slow/"), std::nullopt);
  // Still only the down mail of the first cycle: neither turning slow nor becoming fast again
  // sends one.
  EXPECT_EQ(mail_.sent.size(), 1U);
  log::init();
}

TEST_F(CycleTest, KeepsEntriesOfRemovedUrls) {
  store({{"http://gone/", false}});
  write_targets(entry("http://a/", "A"));
  prober_.online = {{"http://a/", true}};
  ASSERT_TRUE(cycle());
  EXPECT_EQ(stored(), (std::map<std::string, bool>{{"http://a/", true}, {"http://gone/", false}}));
}

// A's mail went out before B's failed: A's record is kept, so A is neither
// mailed twice nor, once back up, left without its back-online mail; B and
// the targets after it keep their old records and are tried again.
TEST_F(CycleTest, ShutdownBetweenMailsKeepsWhatWentOut) {
  write_targets(entry("http://a/", "A") + entry("http://b/", "B") + entry("http://c/", "C"));
  prober_.online = {{"http://a/", false}, {"http://b/", false}, {"http://c/", false}};
  // The cycle holds a pointer to stop_, so setting it here takes effect in the middle of the run,
  // right after A's mail and before B's.
  mail_.after_send = [this] { stop_ = true; };
  const Result<void> stopped = cycle();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().one_line(), "shutdown requested");
  EXPECT_EQ(mail_.sent, (std::vector<SentMail>{{"down", "http://a/", "A down"}}));
  EXPECT_EQ(stored(), (std::map<std::string, bool>{{"http://a/", false}}));

  // The flag is not cleared by the cycle. Left set, it would stop the next one too.
  stop_ = false;
  mail_.after_send = nullptr;
  ASSERT_TRUE(cycle());
  // The list still holds A's mail from the stopped cycle. The second cycle adds only B and C,
  // because A's saved record already says down.
  EXPECT_EQ(mail_.sent, (std::vector<SentMail>{{"down", "http://a/", "A down"},
                                               {"down", "http://b/", "B down"},
                                               {"down", "http://c/", "C down"}}));
}

// Running out of descriptors or memory is this machine's failure, not the
// target's: no DOWN, no mail, no record changed because of it.
TEST_F(CycleTest, LocalResourceFailureIsTheCyclesErrorNeverADown) {
  write_targets(entry("http://a/", "A") + entry("http://b/", "B") + entry("http://c/", "C"));
  store({{"http://b/", true}});
  prober_.online = {{"http://a/", false}, {"http://b/", true}, {"http://c/", true}};
  // The fake reports such an outcome as offline along with the reason. A cycle that looked only at
  // up or down would therefore take B for down, although its entry in online says true.
  prober_.local_failures = {{"http://b/", "Too many open files"}};
  const Result<void> failed = cycle();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().one_line(),
            "cannot check http://b/: siteward itself ran out of a resource: Too many open files");
  EXPECT_EQ(mail_.sent, (std::vector<SentMail>{{"down", "http://a/", "A down"}}));
  // A was settled before the failure and keeps its new record, B keeps the one it had, and C,
  // which follows B in the file, gets none.
  EXPECT_EQ(stored(), (std::map<std::string, bool>{{"http://a/", false}, {"http://b/", true}}));
  EXPECT_EQ(log_.find("DOWN http://b/"), std::string::npos) << log_;
}

// Four ways to fail before the first probe, each set up after the one before is undone or passed:
// no entries, no mail channel, an unreadable state file, no target file.
TEST_F(CycleTest, EarlyFailuresProbeNothingAndWriteNothing) {
  write_targets("no entries here\n");
  Result<void> empty = cycle();
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().one_line(), "no URL entries found in " + options_.config.string());

  write_targets(entry("http://a/", "A"));
  mail_.open_error = Error("invalid SMTP server name x");
  Result<void> no_mail = cycle();
  ASSERT_FALSE(no_mail);
  EXPECT_EQ(no_mail.error().one_line(), "invalid SMTP server name x");

  mail_.open_error.reset();
  // A directory in place of the state file exists but cannot be read as one. A missing file would
  // not do, since that merely means no target has been seen yet.
  std::filesystem::create_directory(options_.state);
  Result<void> bad_state = cycle();
  ASSERT_FALSE(bad_state);
  EXPECT_THAT(bad_state.error().one_line(), HasSubstr("failed to read state file"));

  // The state path is still a directory here, so getting the config error also shows that the
  // target file is read before the state.
  options_.config = dir_.path() / "missing.md";
  Result<void> no_file = cycle();
  ASSERT_FALSE(no_file);
  EXPECT_THAT(no_file.error().one_line(), HasSubstr("failed to read config file"));
  EXPECT_THAT(prober_.probed, IsEmpty());
}

// An exception never gets past the cycle: it is the cycle's error, so the
// loop logs it and goes on, and nothing of that cycle is saved.
TEST_F(CycleTest, ExceptionFailsOnlyItsCycle) {
  write_targets(entry("http://a/", "A"));
  prober_.online = {{"http://a/", false}};
  prober_.out_of_memory = true;
  Result<void> failed = cycle();
  ASSERT_FALSE(failed);
  // The text after the colon is the exception's what(), whose wording for std::bad_alloc is up to
  // the standard library.
  EXPECT_EQ(failed.error().one_line(), "probing stopped: std::bad_alloc");
  EXPECT_FALSE(std::filesystem::exists(options_.state));

  prober_.out_of_memory = false;
  // With nothing saved by the failed cycle, A is still unseen, so this cycle treats it as newly
  // down and sends its mail.
  ASSERT_TRUE(cycle());
  EXPECT_EQ(stored(), (std::map<std::string, bool>{{"http://a/", false}}));
  EXPECT_EQ(mail_.sent, (std::vector<SentMail>{{"down", "http://a/", "A down"}}));
}

TEST_F(CycleTest, UnwritableStateStillMailsEveryCycle) {
  write_targets(entry("http://a/", "A"));
  // The parent directory does not exist, so loading finds no records and saving fails. Each cycle
  // then meets A as a new target that is down, which is why two cycles send two mails.
  options_.state = dir_.path() / "no-such-dir" / "state.json";
  prober_.online = {{"http://a/", false}};
  for (int i = 0; i < 2; ++i) {
    Result<void> result = cycle();
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().one_line(), HasSubstr("failed to write"));
  }
  EXPECT_EQ(mail_.sent.size(), 2U);
}

// The cycles of one case run in order on the same state file, so each row depends on the rows
// above it. Messages and mails are compared in full, so an extra line or mail fails as well as a
// missing one.
TEST_F(PolicyCycleTest, ConfirmationAndRecovery) {
  struct Cycle {
    bool up;
    std::vector<std::string> messages;
    std::vector<std::string> mails;  // kinds
  };
  struct Case {
    const char* name;
    std::uint8_t confirm;
    std::vector<Cycle> cycles;
  };
  const std::string down = "DOWN http://a/ (HEAD returned HTTP 503)";
  const std::string up = "UP   http://a/ (HEAD returned HTTP 200 OK)";
  // The 10 s add up from one failed cycle to the recovery as 2 + 2 + 4 + 2 readings, the third
  // cycle being the one that mails. In the second case the recovery resets the count, so the next
  // failure is 1 of 3 again and not 3 of 3.
  const std::vector<Case> cases = {
      {"confirmed on the third",
       3,
       {{false, {down + " [1 of 3, not alerted yet]"}, {}},
        {false, {down + " [2 of 3, not alerted yet]"}, {}},
        {false, {down}, {"down"}},
        {false, {down}, {}},
        // The outage began with the first failed cycle, ten readings of the
        // fake clock (one second each) before: two per cycle (its start and
        // the decision), and two more for the down mail's Detected time and
        // the check time after it.
        {true, {up + " [down for 10 s]"}, {"online"}}}},
      {"a blip recovers unannounced",
       3,
       {{false, {down + " [1 of 3, not alerted yet]"}, {}},
        {false, {down + " [2 of 3, not alerted yet]"}, {}},
        {true, {up, "http://a/ recovered after 2 unconfirmed down cycles; no alert sent"}, {}},
        {false, {down + " [1 of 3, not alerted yet]"}, {}}}},
      {"the defaults",
       1,
       {{false, {down}, {"down"}}, {false, {down}, {}}, {true, {up}, {"online"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the last cycle of one case would be the starting state of the next, and its
    // count or outage would carry over.
    std::filesystem::remove(options_.state);
    write_targets(entry("http://a/", "A", "A back"));
    options_.policy.confirm_cycles = c.confirm;
    for (std::size_t i = 0; i < c.cycles.size(); ++i) {
      SCOPED_TRACE(::testing::Message() << "cycle " << i + 1);
      prober_.online = {{"http://a/", c.cycles[i].up}};
      mail_.sent.clear();
      ASSERT_TRUE(cycle());
      EXPECT_EQ(messages(), c.cycles[i].messages);
      std::vector<std::string> kinds(mail_.sent.size());
      std::transform(mail_.sent.begin(), mail_.sent.end(), kinds.begin(),
                     [](const SentMail& mail) { return mail.kind; });
      EXPECT_EQ(kinds, c.cycles[i].mails);
    }
  }
}

TEST_F(PolicyCycleTest, FailedMailNeitherCountsTwiceNorSkipsTheAlert) {
  options_.policy.confirm_cycles = 2;
  write_targets(entry("http://a/", "A"));
  prober_.online = {{"http://a/", false}};
  ASSERT_TRUE(cycle());
  // The whole state as text, times included, so that the comparison below notices any change and
  // not just one in the count.
  const std::string counted = render_state(*load_state(options_.state));
  EXPECT_EQ(load_state(options_.state)->urls.at("http://a/").failures, 1U);

  mail_.fail_subject = "A down";
  ASSERT_FALSE(cycle());
  // This cycle would have been the confirming second failure. As its mail failed, the record stays
  // at one failure, and the next cycle again counts to two and sends the alert.
  EXPECT_EQ(render_state(*load_state(options_.state)), counted);

  mail_.fail_subject.clear();
  ASSERT_TRUE(cycle());
  EXPECT_EQ(mail_.sent, (std::vector<SentMail>{{"down", "http://a/", "A down"}}));
  const UrlState a = load_state(options_.state)->urls.at("http://a/");
  EXPECT_FALSE(a.online);
  // Once the outage is confirmed and mailed, the record is plainly down and the count is gone.
  EXPECT_EQ(a.failures, std::nullopt);
  EXPECT_LT(a.last_alert, a.last_checked);
  // The fake mail notes the Detected time only of mails that went out, so entry 0 belongs to the
  // third cycle and not to the failed attempt.
  EXPECT_EQ(a.last_alert, mail_.detected.at(0));
}

// If each entry counted, the first cycle would reach 2 of 2 on its own and alert at once. The
// second cycle then confirms the outage, and only the first entry mails it.
TEST_F(PolicyCycleTest, SameUrlTwiceCountsOncePerCycle) {
  options_.policy.confirm_cycles = 2;
  write_targets(entry("http://a/", "First") + entry("http://a/", "Second"));
  prober_.online = {{"http://a/", false}};
  ASSERT_TRUE(cycle());
  EXPECT_EQ(load_state(options_.state)->urls.at("http://a/").failures, 1U);
  EXPECT_THAT(mail_.sent, IsEmpty());
  ASSERT_TRUE(cycle());
  EXPECT_EQ(mail_.sent, (std::vector<SentMail>{{"down", "http://a/", "First down"}}));
}

TEST_F(PolicyCycleTest, ReminderRepeatsTheDownAlertWithTheOutageStart) {
  options_.policy.remind_every = std::chrono::hours(4);
  const UtcTime since = clock_.time - std::chrono::hours(9);
  // Exactly one interval before the clock's present value. The cycle's own readings come later, so
  // the reminder is just due in the first cycle.
  const UtcTime last_alert = clock_.time - std::chrono::hours(4);
  StateFile state;
  state.urls["http://a/"] = UrlState{false, since, "before", std::nullopt, since, last_alert};
  ASSERT_TRUE(save_state(options_.state, state));
  write_targets(entry("http://a/", "A"));
  prober_.online = {{"http://a/", false}};

  ASSERT_TRUE(cycle());
  ASSERT_TRUE(cycle());
  // Two cycles, one reminder: the first stores a new last_alert, and the second runs only seconds
  // after it, far short of four hours.
  EXPECT_EQ(mail_.sent, (std::vector<SentMail>{{"reminder", "http://a/", "Still down: A down"}}));
  EXPECT_EQ(mail_.down_since, (std::vector<std::optional<UtcTime>>{since}));
  // These are the second cycle's messages only, the one that sent nothing.
  EXPECT_EQ(messages(), (std::vector<std::string>{"DOWN http://a/ (HEAD returned HTTP 503)"}));
  const UrlState a = load_state(options_.state)->urls.at("http://a/");
  EXPECT_EQ(a.down_since, since);
  EXPECT_EQ(a.last_alert, mail_.detected.at(0));
}

// Targets on one host share its certificate: one warning line a cycle, one
// mail per set of recipients, and each record remembers it.
TEST_F(PolicyCycleTest, OfflineCycleDecidesNothingUntilAReferenceAnswers) {
  write_targets(entry("http://a/", "A") + entry("http://b/", "B"));
  store({{"http://a/", true}});
  const std::string before = siteward::testing::read_file(options_.state);
  // Equal contents would not reveal a file rewritten with the same bytes; the write time would.
  const auto written = std::filesystem::last_write_time(options_.state);
  options_.references = {"http://r1/", "http://r2/"};
  prober_.online = {
      {"http://r1/", false}, {"http://r2/", false}, {"http://a/", false}, {"http://b/", true}};
  // The summary line shows a reference's cause if it has one, as for r1, and otherwise its detail,
  // as for r2.
  prober_.causes = {{"http://r1/", "HEAD: Timeout was reached"}, {"http://a/", "HEAD: refused"}};

  Result<CycleEnd> offline = cycle_end();
  ASSERT_TRUE(offline) << offline.error().one_line();
  EXPECT_EQ(*offline, CycleEnd::offline);
  EXPECT_THAT(mail_.sent, IsEmpty());
  EXPECT_EQ(siteward::testing::read_file(options_.state), before);
  EXPECT_EQ(std::filesystem::last_write_time(options_.state), written);
  // Targets are still probed and logged in an offline cycle. Only the decisions are left out: no
  // mail, no change of state.
  EXPECT_THAT(messages(), ElementsAre("every reference failed, so no alerts are sent this cycle: "
                                      "http://r1/ (HEAD: Timeout was reached), "
                                      "http://r2/ (HEAD returned HTTP 503)",
                                      "DOWN http://a/ (HEAD returned HTTP 503)", "  HEAD: refused",
                                      "UP   http://b/ (HEAD returned HTTP 200 OK)"));
  EXPECT_THAT(log_, HasSubstr(" WARN siteward: every reference failed"));
  // The metrics keep showing the stored state, which nothing changed.
  EXPECT_EQ(observer_.results, (std::vector<Recorded>{{"http://a/", true, false, UtcTime{}},
                                                      {"http://b/", true, false, UtcTime{}}}));

  // One answering reference is enough; r1 still fails.
  prober_.online["http://r2/"] = true;
  prober_.probed.clear();
  observer_.results.clear();
  Result<CycleEnd> decided = cycle_end();
  ASSERT_TRUE(decided) << decided.error().one_line();
  EXPECT_EQ(*decided, CycleEnd::saved);
  // References are asked before any target, and both of them are, in the order configured.
  EXPECT_THAT(prober_.probed, ElementsAre("http://r1/", "http://r2/", "http://a/", "http://b/"));
  // The offline cycle left A's record at up, so its outage is still news here and the alert is
  // late rather than lost.
  EXPECT_EQ(mail_.sent, (std::vector<SentMail>{{"down", "http://a/", "A down"}}));
  EXPECT_EQ(stored(), (std::map<std::string, bool>{{"http://a/", false}, {"http://b/", true}}));
  EXPECT_THAT(log_, Not(HasSubstr("every reference failed")));
  EXPECT_THAT(log_, Not(HasSubstr("http://r2/")));
}

// A reference that could not be checked says nothing about the network. If the other one answers,
// the cycle goes on and saves; if not, it ends in an error and not as offline.
TEST_F(CycleTest, AReferenceOutOfResourcesFailsTheCycleUnlessAnotherAnswered) {
  struct Case {
    bool other_reference_up;
    bool fails;
  };
  for (const Case c : {Case{false, true}, Case{true, false}}) {
    SCOPED_TRACE(c.other_reference_up);
    std::filesystem::remove(options_.state);
    write_targets(entry("http://a/", "A"));
    options_.references = {"http://r1/", "http://r2/"};
    prober_.online = {
        {"http://r1/", false}, {"http://r2/", c.other_reference_up}, {"http://a/", true}};
    prober_.local_failures = {{"http://r1/", "Too many open files"}};
    prober_.probed.clear();
    const Result<CycleEnd> end = cycle_end();
    EXPECT_EQ(!end, c.fails);
    EXPECT_EQ(std::filesystem::exists(options_.state), !c.fails);
    if (c.fails) {
      EXPECT_EQ(end.error().one_line(),
                "cannot check reference http://r1/: siteward itself ran out of a resource: Too "
                "many open files");
      // Both references were tried before giving up, and the target was not probed.
      EXPECT_THAT(prober_.probed, ElementsAre("http://r1/", "http://r2/"));
    }
  }
}

// With no references configured, a failing target is taken at its word: even with the only target
// down, the cycle is not offline.
TEST_F(CycleTest, WithoutReferencesTheCycleEndsSaved) {
  write_targets(entry("http://a/", "A"));
  prober_.online = {{"http://a/", false}};
  Result<CycleEnd> end = cycle_end();
  ASSERT_TRUE(end) << end.error().one_line();
  EXPECT_EQ(*end, CycleEnd::saved);
  EXPECT_THAT(prober_.probed, ElementsAre("http://a/"));
}

// One cycle's alerts for the same recipients, certificate warnings among
// them, make one digest in file order; a recipient set with a single alert
// gets it as without --digest, and without it every alert is a mail.
TEST_F(CycleTest, HistoryTakesTheChecksOfTheRecordsSaved) {
  using Check = std::tuple<std::string, bool, bool>;
  struct Case {
    bool digest;
    std::string fail_subject;
    bool fail_digests;
    std::vector<Check> expected;
  };
  // Each tuple is URL, up, and whether a down alert went out. A check reaches the history only if
  // its record is saved: when C's mail fails, C is left out and B stays; when the digest fails, B
  // and C both drop out, as they shared it. A needed no mail and is there in each case.
  const std::vector<Case> cases = {
      {false,
       "",
       false,
       {{"http://a/", true, false}, {"http://b/", false, true}, {"http://c/", false, true}}},
      {false, "C down", false, {{"http://a/", true, false}, {"http://b/", false, true}}},
      {true,
       "",
       false,
       {{"http://a/", true, false}, {"http://b/", false, true}, {"http://c/", false, true}}},
      {true, "", true, {{"http://a/", true, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "digest " << c.digest << ", failing '" << c.fail_subject
                                      << "', failing digests " << c.fail_digests);
    write_targets(entry("http://a/", "A") + entry("http://b/", "B") + entry("http://c/", "C"));
    // Replaces the whole state file, so B and C are up again and newly down in each round,
    // whatever the round before saved.
    store({{"http://a/", true}, {"http://b/", true}, {"http://c/", true}});
    prober_.online = {{"http://a/", true}, {"http://b/", false}, {"http://c/", false}};
    options_.digest = c.digest;
    mail_.fail_subject = c.fail_subject;
    mail_.fail_digests = c.fail_digests;
    FakeHistory history;
    // The pointer is read when the cycle's ports are built, so it must be set before cycle(). A
    // new sink per round keeps the checks of earlier rounds out of the comparison.
    history_ = &history;

    const bool failed = !c.fail_subject.empty() || c.fail_digests;
    EXPECT_EQ(cycle().ok(), !failed);
    EXPECT_EQ(history.checks, c.expected);
  }
}

// A URL of two entries is one URL of the history: it gets one check a
// cycle, which tells of a down alert that either entry sent.
TEST_F(CycleTest, HistoryTakesOneCheckOfAURLListedTwice) {
  // B stands between the two entries of A, and the second has another recipient, so the entries
  // are neither neighbours nor duplicates. Their shared check takes the place of the first one,
  // ahead of B.
  write_targets(entry("http://a/", "A") + entry("http://b/", "B") +
                entry("http://a/", "A2", "", "dev@example.com"));
  store({{"http://a/", true}, {"http://b/", true}});
  prober_.online = {{"http://a/", false}, {"http://b/", true}};
  FakeHistory history;
  history_ = &history;

  ASSERT_TRUE(cycle()) << log_;
  using Check = std::tuple<std::string, bool, bool>;
  EXPECT_EQ(history.checks,
            (std::vector<Check>{{"http://a/", false, true}, {"http://b/", true, false}}));
  // The sink is a local of this test while the fixture outlives the test body, so the fixture lets
  // go of it.
  history_ = nullptr;
}

// With a webhook beside mail, a digest is mail's: the webhook takes each of
// its alerts on its own, and a channel that misses them owes each one, as
// when the alerts go out at once.

}  // namespace
}  // namespace siteward
