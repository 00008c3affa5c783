/*
 * Checks the verdict on hand-made reference outcomes, then the concurrent probing of references
 * with a scripted prober. The table test calls judge_network directly and needs no event loop. The
 * two coroutine tests each run probe_references to its end on an io_context of their own, with
 * timers in place of network traffic, so the scripted delays decide which probe ends first. The
 * prober's event list shows how each wait ended, which the returned outcomes cannot: a cancelled
 * probe is left out of them.
 */
#include "checking/network_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "support/run_coroutine.h"

namespace siteward {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;

const CheckOutcome kUp{.online = true, .detail = "HEAD returned HTTP 200 OK", .answered = true};
// Offline yet answered: the outcome that tells the two flags apart, since reference_answered
// accepts either one.
const CheckOutcome kError{
    .online = false, .detail = "HEAD returned HTTP 503 Service Unavailable", .answered = true};
const CheckOutcome kRefused{.online = false,
                            .detail = "HEAD request failed: error sending request",
                            .cause = "HEAD: Couldn't connect to server"};
// Has no cause, so the failure text has to fall back on the detail.
const CheckOutcome kBuilder{.online = false, .detail = "builder error"};
// Carries an ordinary cause as well; the non-empty local_failure alone turns the result from a
// down verdict into an error.
const CheckOutcome kNoDescriptors{.online = false,
                                  .detail = "HEAD request failed: error sending request",
                                  .cause = "HEAD: Could not resolve host: a",
                                  .local_failure = "Too many open files"};

TEST(NetworkCheckTest, JudgesTheNetworkByItsReferences) {
  struct Case {
    std::string name;
    std::vector<ReferenceOutcome> references;
    std::optional<NetworkVerdict> verdict;  // none: the cycle's error
  };
  // Where an answer meets a local failure, the failure is listed first, so a judge that looked for
  // local failures before answers would return an error there.
  const std::vector<Case> cases = {
      {"one up", {{"http://a/", kUp}}, NetworkVerdict{}},
      {"an error status is an answer", {{"http://a/", kError}}, NetworkVerdict{}},
      {"one of two answering is enough",
       {{"http://a/", kRefused}, {"http://b/", kError}},
       NetworkVerdict{}},
      {"an answer outweighs a local failure",
       {{"http://a/", kNoDescriptors}, {"http://b/", kUp}},
       NetworkVerdict{}},
      {"a refusal proves nothing",
       {{"http://a/", kRefused}},
       NetworkVerdict{false, "http://a/ (HEAD: Couldn't connect to server)"}},
      {"every one failed, the detail standing for a missing cause",
       {{"http://a/", kRefused}, {"http://b/", kBuilder}},
       NetworkVerdict{false,
                      "http://a/ (HEAD: Couldn't connect to server), http://b/ (builder error)"}},
      {"a local failure and no answer",
       {{"http://a/", kRefused}, {"http://b/", kNoDescriptors}},
       std::nullopt},
  };
  for (const Case& c : cases) {
    const Result<NetworkVerdict> verdict = judge_network(c.references);
    if (c.verdict) {
      // Fatal, because the next line dereferences the result; it ends the whole test, so the cases
      // after a failing one do not run.
      ASSERT_TRUE(verdict) << c.name << ": " << verdict.error().one_line();
      EXPECT_EQ(*verdict, *c.verdict) << c.name;
    } else {
      ASSERT_FALSE(verdict) << c.name;
      EXPECT_EQ(verdict.error().one_line(),
                "cannot check reference http://b/: siteward itself ran out of a resource: Too "
                "many open files")
          << c.name;
    }
  }
}

// Answers each URL after its delay with its outcome; notes what happens.
class TimedProber : public Prober {
 public:
  struct Script {
    milliseconds delay;
    CheckOutcome outcome;
  };
  explicit TimedProber(std::map<std::string, Script> scripts) : scripts_(std::move(scripts)) {}

  asio::awaitable<CheckOutcome> check(std::string_view url, std::uint8_t /*retries*/) override {
    // An unscripted URL makes at() throw; ProbeEnded keeps that exception and probe_references
    // rethrows it after the remaining probes have ended.
    const Script& script = scripts_.at(std::string(url));
    const auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, script.delay);
    asio::error_code ended;
    // Cancelling the timer then sets `ended` instead of throwing, so the coroutine goes on to note
    // the event and return an outcome.
    auto token = asio::redirect_error(asio::use_awaitable, ended);
    co_await timer.async_wait(token);
    events.push_back((ended ? "cancelled " : "done ") + std::string(url));
    co_return script.outcome;
  }

  std::vector<std::string> events;

 private:
  std::map<std::string, Script> scripts_;
};

TEST(NetworkCheckTest, TheFirstAnswerCancelsTheReferencesStillProbing) {
  // The refusal at 1 ms is no answer and cancels nothing; the answer at 20 ms cancels the slow
  // probe, which would otherwise hold the test for a minute.
  TimedProber prober({{"http://slow/", {milliseconds(60'000), kRefused}},
                      {"http://dead/", {milliseconds(1), kRefused}},
                      {"http://fast/", {milliseconds(20), kUp}}});
  const std::vector<std::string> urls = {"http://slow/", "http://dead/", "http://fast/"};
  asio::io_context io;
  const std::vector<ReferenceOutcome> ended =
      testing::run_coroutine(io, probe_references(urls, 0, prober));
  EXPECT_THAT(ended, ElementsAre(ReferenceOutcome{"http://dead/", kRefused},
                                 ReferenceOutcome{"http://fast/", kUp}));
  // The cancellation comes last because probe_one emits it only after the fast probe has returned
  // its outcome.
  EXPECT_THAT(prober.events,
              ElementsAre("done http://dead/", "done http://fast/", "cancelled http://slow/"));
}

TEST(NetworkCheckTest, WithoutAnAnswerEveryReferenceIsHeard) {
  TimedProber prober(
      {{"http://a/", {milliseconds(30), kRefused}}, {"http://b/", {milliseconds(1), kBuilder}}});
  const std::vector<std::string> urls = {"http://a/", "http://b/"};
  asio::io_context io;
  const std::vector<ReferenceOutcome> ended =
      testing::run_coroutine(io, probe_references(urls, 0, prober));
  EXPECT_THAT(ended, ElementsAre(ReferenceOutcome{"http://a/", kRefused},
                                 ReferenceOutcome{"http://b/", kBuilder}));
}

}  // namespace
}  // namespace siteward
