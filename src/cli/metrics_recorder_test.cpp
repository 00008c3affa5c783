/*
 * Drives a MetricsRecorder the way a cycle does and checks the snapshots it hands back, with fake
 * channels in place of real ones. Results go in through recorded(), alerts through channels opened
 * from recorder_.channels(), and the figures come out of end_cycle() or fail_cycle(). The tests
 * tell apart what lasts as long as the recorder (mail, channel and heartbeat counts, change times)
 * from what belongs to one cycle (its results, the network state). GoogleTest builds a new fixture
 * for each test, so counts start from zero every time. Times are fixed offsets from kStart, so no
 * test depends on the clock.
 */
#include "cli/metrics_recorder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "support/run_coroutine.h"

namespace siteward {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Opens "mail" and "webhook"; a send fails when its first notice's subject
// is "fail".
class FakeChannels : public ChannelFactory {
 public:
  // Ignores `dry_run`, so a dry run's sends succeed or fail just like live ones and any difference
  // in the counts comes from the recorder. The order of the two channels matters: the fixture's
  // send() picks them by index.
  Result<Channels> open(const Config& /*config*/, bool /*dry_run*/) override {
    Channels channels;
    channels.push_back(std::make_unique<Fake>("mail"));
    channels.push_back(std::make_unique<Fake>("webhook"));
    return channels;
  }

 private:
  // Keeps only a view of its name, which is sound because open() passes string literals.
  class Fake : public Channel {
   public:
    explicit Fake(std::string_view name) : name_(name) {}
    [[nodiscard]] std::string_view name() const override { return name_; }
    [[nodiscard]] bool serves(const MonitorTarget& /*target*/) const override { return true; }
    // Needs at least one notice, since front() on an empty span is undefined. Only the first
    // subject decides, so a digest succeeds or fails as a whole.
    asio::awaitable<Result<void>> send(std::span<const Notice> notices, UtcTime /*date*/) override {
      if (notices.front().message.subject == "fail") {
        co_return Error("refused");
      }
      co_return Result<void>{};
    }

   private:
    std::string_view name_;
  };
};

const UtcTime kStart{seconds(1'700'000'000)};

// Holds one recorder over the fake channels, plus helpers that feed it results and alerts.
class MetricsRecorderTest : public ::testing::Test {
 protected:
  // Records one result of `url` (named "N") at kStart + `at` seconds.
  void record(const std::string& url, bool online, bool changed, int at) {
    // The name, the detail and the 5 ms probe time are the same for every result, so tests using
    // this helper vary only the URL, the state, the change flag and the time.
    const MonitorTarget target{"N", url, {}, std::nullopt};
    const CheckOutcome outcome{online, "detail"};
    recorder_.recorded({target, outcome, milliseconds(5), changed, kStart + seconds(at)});
  }

  // An alert mail, or with `notice` a notice mail such as a certificate
  // warning; `count` notices at once on `channel` (0: mail, 1: webhook).
  Result<void> send(bool dry_run, const std::string& subject, bool notice = false,
                    std::size_t count = 1, std::size_t channel = 0) {
    // Opens a new set of channels for each send, so totals that add up over several calls must be
    // kept by the recorder and not by a channel.
    auto channels = recorder_.channels().open(Config{}, dry_run);
    EXPECT_TRUE(channels);
    const MonitorTarget target;
    const AlertConfig alert{subject, {"ops@example.com"}, "body"};
    const NoticeKind kind = notice ? NoticeKind::certificate : NoticeKind::down;
    // The copies all point at the local `target`, which stays alive because run_coroutine hands
    // back the send's result before this function returns.
    const std::vector<Notice> notices(count, Notice{kind, &target, alert, "", kStart});
    return testing::run_coroutine(io_, channels->at(channel)->send(notices, kStart));
  }

  // One entry per recorded result, in the snapshot's order; nullopt where no change is known.
  static std::vector<std::optional<UtcTime>> changes(const MetricsSnapshot& snapshot) {
    std::vector<std::optional<UtcTime>> out(snapshot.targets.size());
    std::transform(snapshot.targets.begin(), snapshot.targets.end(), out.begin(),
                   [](const TargetMetrics& t) { return t.last_change; });
    return out;
  }

  asio::io_context io_;
  // Must be declared before recorder_, which is built from a reference to it; members are
  // destroyed in reverse order, so the recorder goes first.
  FakeChannels real_;
  MetricsRecorder recorder_{real_};
};

TEST_F(MetricsRecorderTest, CountsMailsSentAndFailedSinceStartButNotDryRuns) {
  EXPECT_TRUE(send(false, "down"));
  EXPECT_FALSE(send(false, "fail"));
  EXPECT_TRUE(send(false, "down"));
  // The two dry runs still return the channel's own result, one success and one failure, yet leave
  // the totals at 2 sent and 1 failed.
  EXPECT_TRUE(send(true, "down"));
  EXPECT_FALSE(send(true, "fail"));
  recorder_.begin_cycle();
  const MetricsSnapshot first = recorder_.end_cycle(milliseconds(7), kStart);
  EXPECT_EQ(first.mails_sent, 2U);
  EXPECT_EQ(first.mails_failed, 1U);
  EXPECT_TRUE(send(false, "down"));
  EXPECT_TRUE(send(false, "expires", true));
  EXPECT_FALSE(send(false, "fail", true));
  EXPECT_TRUE(send(true, "expires", true));
  recorder_.begin_cycle();
  const MetricsSnapshot second = recorder_.end_cycle(milliseconds(7), kStart);
  // Totals carry over begin_cycle(): 2 + 2 sent and 1 + 1 failed. Certificate notices count like
  // alerts, and the dry run again adds nothing.
  EXPECT_EQ(second.mails_sent, 4U);
  EXPECT_EQ(second.mails_failed, 2U);
}

TEST_F(MetricsRecorderTest, CountsAlertsByChannelADigestForEachItCarried) {
  recorder_.begin_cycle();
  EXPECT_TRUE(recorder_.end_cycle(milliseconds(7), kStart).channels.empty()) << "none opened";
  EXPECT_TRUE(send(false, "down", false, 3));     // a digest of three
  EXPECT_FALSE(send(false, "fail", true, 1, 1));  // a notice the webhook refused
  EXPECT_TRUE(send(false, "down", false, 1, 1));
  EXPECT_TRUE(send(true, "down", false, 1, 1));  // dry run: not counted
  recorder_.begin_cycle();
  const MetricsSnapshot snapshot = recorder_.end_cycle(milliseconds(7), kStart);
  // Channel counts go by notices, not sends: the digest of three gives mail 3 sent. The webhook
  // has one refused and one sent, its dry run left out.
  const std::map<std::string, ChannelCounts, std::less<>> expected = {
      {"mail", {.sent = 3, .failed = 0}}, {"webhook", {.sent = 1, .failed = 1}}};
  EXPECT_EQ(snapshot.channels, expected);
  // The webhook's successful send does not count as a mail either.
  EXPECT_EQ(snapshot.mails_sent, 1U) << "a digest is one mail";
  EXPECT_EQ(recorder_.fail_cycle().channels, expected);
}

TEST_F(MetricsRecorderTest, NetworkPerCycleAndHeartbeatFailuresSinceStart) {
  recorder_.begin_cycle();
  recorder_.count_heartbeat(false);  // not watched: not counted
  const MetricsSnapshot unwatched = recorder_.end_cycle(milliseconds(7), kStart);
  EXPECT_EQ(unwatched.network_up, std::nullopt);
  // Without watch_heartbeat() the figure is absent, not zero, even after a failure was reported.
  EXPECT_EQ(unwatched.heartbeat_failures, std::nullopt);

  recorder_.watch_heartbeat();
  recorder_.begin_cycle();
  recorder_.network_checked(false);
  recorder_.count_heartbeat(false);
  recorder_.count_heartbeat(true);
  const MetricsSnapshot offline = recorder_.end_cycle(milliseconds(7), kStart);
  EXPECT_EQ(offline.network_up, false);
  // Only failures add up: one failed and one successful heartbeat give 1.
  EXPECT_EQ(offline.heartbeat_failures, 1U);

  recorder_.begin_cycle();
  recorder_.network_checked(true);
  recorder_.count_heartbeat(false);
  const MetricsSnapshot online = recorder_.end_cycle(milliseconds(7), kStart);
  EXPECT_EQ(online.network_up, true);
  // The failure count runs on over cycles, 1 + 1 = 2, whereas the network state is replaced by
  // what this cycle saw.
  EXPECT_EQ(online.heartbeat_failures, 2U);
}

TEST_F(MetricsRecorderTest, RemembersEachUrlsLastChangeAcrossCycles) {
  recorder_.begin_cycle();
  record("http://a/", true, false, 1);
  record("http://b/", false, true, 2);
  MetricsSnapshot snapshot = recorder_.end_cycle(milliseconds(30), kStart + seconds(3));
  EXPECT_EQ(changes(snapshot),
            (std::vector<std::optional<UtcTime>>{std::nullopt, kStart + seconds(2)}));
  EXPECT_EQ(snapshot.targets[1].probe_time, milliseconds(5));
  EXPECT_EQ(snapshot.cycle_time, milliseconds(30));
  EXPECT_EQ(snapshot.completed_at, kStart + seconds(3));

  // A failed cycle: its change is not kept, and its results are dropped.
  recorder_.begin_cycle();
  // Were this change kept, the next snapshot would show kStart + 10 for this URL instead of
  // nullopt.
  record("http://a/", false, true, 10);
  recorder_.begin_cycle();
  record("http://a/", true, false, 20);
  record("http://b/", false, false, 21);
  // A second result for the same URL in one cycle gets its own entry, and both show the change
  // remembered from the first cycle, at 2 seconds.
  record("http://b/", false, false, 22);
  snapshot = recorder_.end_cycle(milliseconds(30), kStart + seconds(23));
  EXPECT_EQ(changes(snapshot), (std::vector<std::optional<UtcTime>>{
                                   std::nullopt, kStart + seconds(2), kStart + seconds(2)}));
}

// A failed cycle shows itself and the mails it could not send, over the
// figures of the last complete cycle, or what it recorded when there is none.
TEST_F(MetricsRecorderTest, AFailedCycleIsShownWithItsMailFailures) {
  recorder_.begin_cycle();
  record("http://a/", false, true, 1);
  EXPECT_FALSE(send(false, "fail"));
  const MetricsSnapshot first = recorder_.fail_cycle();
  EXPECT_TRUE(first.last_cycle_failed);
  EXPECT_EQ(first.cycles_failed, 1U);
  EXPECT_EQ(first.mails_failed, 1U);
  // No cycle has completed yet, so there is no completion time, though the one result recorded
  // before the failure is shown.
  EXPECT_EQ(first.completed_at, std::nullopt);
  ASSERT_EQ(first.targets.size(), 1U);

  recorder_.begin_cycle();
  record("http://a/", true, true, 2);
  record("http://b/", true, false, 3);
  const MetricsSnapshot complete = recorder_.end_cycle(milliseconds(30), kStart + seconds(4));
  EXPECT_FALSE(complete.last_cycle_failed);
  // A complete cycle clears the last-cycle flag but not the running count of failures.
  EXPECT_EQ(complete.cycles_failed, 1U);

  recorder_.begin_cycle();
  record("http://a/", false, true, 5);
  EXPECT_FALSE(send(false, "fail"));
  const MetricsSnapshot second = recorder_.fail_cycle();
  EXPECT_TRUE(second.last_cycle_failed);
  EXPECT_EQ(second.cycles_failed, 2U);
  EXPECT_EQ(second.mails_failed, 2U);
  // The completion time is still that of the cycle before, while both failure counters have moved
  // on to 2.
  EXPECT_EQ(second.completed_at, kStart + seconds(4));
  EXPECT_EQ(second.targets, complete.targets) << "the last complete cycle's figures";
}

// Slowness is told only of targets with a Slow threshold, down ones as not slow.
TEST_F(MetricsRecorderTest, TellsSlownessOfTargetsWithAThreshold) {
  struct Case {
    std::optional<milliseconds> threshold;
    bool online;
    std::optional<milliseconds> slow;  // the outcome's
    std::optional<bool> told;
  };
  // In order: no threshold gives no answer; a threshold without a slow time gives false; 1500 ms
  // against 1000 gives true; a down target with a threshold gives false, not nullopt.
  const std::vector<Case> cases = {
      {std::nullopt, true, std::nullopt, std::nullopt},
      {milliseconds(1000), true, std::nullopt, false},
      {milliseconds(1000), true, milliseconds(1500), true},
      {milliseconds(1000), false, std::nullopt, false},
  };
  recorder_.begin_cycle();
  for (const Case& c : cases) {
    // All cases share one URL, which works because results are kept per recording, not merged by
    // URL; entry i of the snapshot therefore belongs to case i.
    MonitorTarget target{"N", "http://a/", {}, std::nullopt};
    target.check.slow = c.threshold;
    CheckOutcome outcome{c.online, "detail"};
    outcome.slow = c.slow;
    recorder_.recorded({target, outcome, milliseconds(5), false, kStart});
  }
  const MetricsSnapshot snapshot = recorder_.end_cycle(milliseconds(30), kStart);
  ASSERT_EQ(snapshot.targets.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(snapshot.targets[i].slow, cases[i].told) << i;
  }
}

// A looping service sees a URL go down and come back: the later change is
// the one shown from then on, not the first.
TEST_F(MetricsRecorderTest, TheSecondChangeOfAUrlReplacesTheFirst) {
  struct Cycle {
    bool online;
    bool changed;
    int at;
    int expected;  // seconds after kStart of the last change shown
  };
  // Changes come at 10 and 30 seconds; the unchanged cycles at 20 and 40 must go on showing the
  // change before them, 10 and then 30.
  const std::vector<Cycle> cycles = {
      {false, true, 10, 10}, {false, false, 20, 10}, {true, true, 30, 30}, {true, false, 40, 30}};
  for (const Cycle& c : cycles) {
    recorder_.begin_cycle();
    record("http://a/", c.online, c.changed, c.at);
    const MetricsSnapshot snapshot = recorder_.end_cycle(milliseconds(30), kStart + seconds(c.at));
    EXPECT_EQ(changes(snapshot),
              (std::vector<std::optional<UtcTime>>{kStart + seconds(c.expected)}))
        << "cycle at " << c.at;
  }
}

TEST_F(MetricsRecorderTest, AnOutageStartFromTheStateFileIsTheLastChange) {
  recorder_.begin_cycle();
  const MonitorTarget target{"N", "http://a/", {}, std::nullopt};
  const CheckOutcome outcome{false, "detail"};
  // The result is not marked as changed and this recorder has seen no earlier one, so the expected
  // time, 600 seconds before kStart, can only come from the last value given here.
  recorder_.recorded(
      {target, outcome, milliseconds(5), false, kStart + seconds(9), kStart - seconds(600)});
  const MetricsSnapshot snapshot = recorder_.end_cycle(milliseconds(30), kStart + seconds(10));
  EXPECT_EQ(changes(snapshot), (std::vector<std::optional<UtcTime>>{kStart - seconds(600)}));
}

TEST_F(MetricsRecorderTest, ACertificateExpiryIsTheFirstToExpireOfThoseSeen) {
  const auto at = [](int days) { return kStart + std::chrono::days(days); };
  const auto seen = [](UtcTime not_after) { return PeerCertificate{"a", 443, not_after, "CN=CA"}; };
  // No certificate gives no expiry, and a single one gives its own. In the last probe the
  // earliest, 3 days, sits between 40 and 90, so taking simply the first or the last would fail.
  const std::vector<std::vector<PeerCertificate>> probes = {
      {}, {seen(at(40))}, {seen(at(40)), seen(at(3)), seen(at(90))}};
  recorder_.begin_cycle();
  const MonitorTarget target{"N", "https://a/", {}, std::nullopt};
  for (const std::vector<PeerCertificate>& certificates : probes) {
    const CheckOutcome outcome{true, "detail", "", certificates};
    recorder_.recorded({target, outcome, milliseconds(5), false, kStart});
  }
  const MetricsSnapshot snapshot = recorder_.end_cycle(milliseconds(30), kStart);
  std::vector<std::optional<UtcTime>> expiries(snapshot.targets.size());
  std::transform(snapshot.targets.begin(), snapshot.targets.end(), expiries.begin(),
                 [](const TargetMetrics& t) { return t.certificate_expiry; });
  EXPECT_EQ(expiries, (std::vector<std::optional<UtcTime>>{std::nullopt, at(40), at(3)}));
}

}  // namespace
}  // namespace siteward
