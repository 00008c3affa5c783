/*
 * Runs probe_in_order with a timer-driven prober and a sink that records what it is given. Both
 * write to one event list, so a test can check how probing and taking interleave as well as the
 * order of taking. The delays set which probe ends first, and the sink can refuse one URL to stop
 * the run. The list is held by reference and must outlive both fakes.
 */
#include "checking/ordered_probes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "support/run_coroutine.h"

namespace siteward {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Probes by waiting on a timer for the URL's delay; notes what happens, in
// one event list with what the sink takes.
class TimedProber : public Prober {
 public:
  TimedProber(std::vector<std::string>& events, std::map<std::string, milliseconds> delays)
      : events_(events), delays_(std::move(delays)) {}

  asio::awaitable<CheckOutcome> check(std::string_view url, const ResponseCheck& /*check*/,
                                      std::uint8_t /*retries*/) override {
    const std::string name(url);
    events_.push_back("probe " + name);
    // Counted before the first suspension and lowered only after the wait, so the maximum covers
    // probes that overlap while waiting.
    max_in_flight = std::max(max_in_flight, ++in_flight_);
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, delays_.at(name));
    asio::error_code ended;
    auto token = asio::redirect_error(asio::use_awaitable, ended);
    co_await timer.async_wait(token);
    --in_flight_;
    events_.push_back((ended ? "cancelled " : "done ") + name);
    // The URL doubles as the detail, which lets the sink check that an outcome arrives with its
    // own target.
    co_return CheckOutcome{true, name};
  }

  int max_in_flight = 0;

 private:
  std::vector<std::string>& events_;
  std::map<std::string, milliseconds> delays_;
  int in_flight_ = 0;
};

// Notes every outcome taken; refuses the one of `fail_url`.
class RecordingSink : public OutcomeSink {
 public:
  explicit RecordingSink(std::vector<std::string>& events) : events_(events) {}

  asio::awaitable<Result<void>> take(const MonitorTarget& target, const CheckOutcome& outcome,
                                     std::chrono::nanoseconds /*probe_time*/) override {
    // Must be a non-fatal check: the ASSERT macros use a plain return, which a coroutine does not
    // allow.
    EXPECT_EQ(outcome.detail, target.url) << "an outcome handed over with another target";
    if (target.url == fail_url) {
      // Returns before anything is noted, so a refused outcome appears in neither `events` nor
      // `taken`.
      co_return Error("mail refused");
    }
    events_.push_back("take " + target.url);
    taken.push_back(target.url);
    co_return Result<void>{};
  }

  std::string fail_url;
  std::vector<std::string> taken;

 private:
  std::vector<std::string>& events_;
};

std::vector<MonitorTarget> targets_of(const std::vector<std::string>& urls) {
  std::vector<MonitorTarget> targets;
  std::transform(urls.begin(), urls.end(), std::back_inserter(targets), [](const std::string& url) {
    return MonitorTarget{url, url, AlertConfig{}, std::nullopt};
  });
  return targets;
}

Result<void> run(asio::io_context& io, const std::vector<MonitorTarget>& targets, unsigned jobs,
                 Prober& prober, OutcomeSink& sink) {
  // probe_in_order keeps only a span of the targets; a temporary vector passed by a caller lives
  // until this call has returned, which is long enough.
  return testing::run_coroutine(io, probe_in_order(targets, 0, jobs, prober, sink));
}

TEST(ProbeInOrder, TakesInTargetOrderWithUpToJobsProbesAtOnce) {
  // Later targets finish first, so anything out of order would show.
  const std::map<std::string, milliseconds> delays = {
      {"a", milliseconds(60)}, {"b", milliseconds(40)}, {"c", milliseconds(20)},
      {"d", milliseconds(0)},  {"e", milliseconds(30)}, {"f", milliseconds(10)}};
  const auto targets = targets_of({"a", "b", "c", "d", "e", "f"});
  // With four jobs, a ends last at about 60 ms; b to f are filed by then, and a's worker hands
  // over all six. With 1024 jobs, the worker count is capped at the six targets.
  for (const unsigned jobs : {1U, 2U, 4U, 6U, 1024U}) {
    SCOPED_TRACE(::testing::Message() << "jobs " << jobs);
    asio::io_context io;
    std::vector<std::string> events;
    TimedProber prober(events, delays);
    RecordingSink sink(events);
    ASSERT_TRUE(run(io, targets, jobs, prober, sink));
    EXPECT_THAT(sink.taken, ElementsAre("a", "b", "c", "d", "e", "f"));
    EXPECT_EQ(prober.max_in_flight, static_cast<int>(std::min(jobs, 6U)));
  }
}

TEST(ProbeInOrder, OneJobTakesEachTargetBeforeProbingTheNext) {
  asio::io_context io;
  std::vector<std::string> events;
  TimedProber prober(events, {{"a", milliseconds(5)}, {"b", milliseconds(0)}});
  RecordingSink sink(events);
  ASSERT_TRUE(run(io, targets_of({"a", "b"}), 1, prober, sink));
  // Although b needs no time, its probe starts only after a is taken: the single worker awaits
  // take_ready before it picks the next index.
  EXPECT_THAT(events, ElementsAre("probe a", "done a", "take a", "probe b", "done b", "take b"));
}

TEST(ProbeInOrder, RefusedOutcomeCancelsRunningProbesAndTakesNothingMore) {
  asio::io_context io;
  std::vector<std::string> events;
  // Should cancelling fail, these run out after 20 s and say "done".
  const milliseconds long_wait = std::chrono::seconds(20);
  TimedProber prober(events, {{"a", milliseconds(0)},
                              {"b", milliseconds(5)},
                              {"c", long_wait},
                              {"d", long_wait},
                              {"e", milliseconds(0)}});
  RecordingSink sink(events);
  sink.fail_url = "b";
  const Result<void> result = run(io, targets_of({"a", "b", "c", "d", "e"}), 3, prober, sink);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().one_line(), "mail refused");
  // c and d also return outcomes once cancelled, but their workers see stopping() and leave
  // without filing them.
  EXPECT_THAT(sink.taken, ElementsAre("a"));
  // a, b and c start; a's end lets d start; b is refused, which cancels c and d.
  ASSERT_EQ(events.size(), 9U);
  // No "take b" follows "done b", since the sink refused it. A probe of e would be a tenth event:
  // c and d hold two workers, and the third leaves its loop after the refusal.
  EXPECT_THAT(
      std::vector(events.begin(), events.begin() + 7),
      ElementsAre("probe a", "probe b", "probe c", "done a", "take a", "probe d", "done b"));
  // The order in which the two cancelled waits resume is left open.
  EXPECT_THAT(std::vector(events.begin() + 7, events.end()),
              UnorderedElementsAre("cancelled c", "cancelled d"));
}

}  // namespace
}  // namespace siteward
