/*
 * Tests the retry loop of SchemeProber from two sides. Through the scripted server, real HTTP
 * attempts are counted by the server's hits. Through FakeKind, a scripted kind added to the table,
 * the loop meets local failures and cancellation on demand. RecordingSleeper stands in for the
 * timer in both, so the tests see each pause without waiting for it. The last test alone uses the
 * real timer.
 */
#include "checking/probe.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "checking/http_client.h"
#include "support/run_coroutine.h"
#include "support/scripted_client_test.h"
#include "support/servers.h"

namespace siteward {
namespace {

using std::chrono::milliseconds;

// Lives at namespace scope because check takes it by reference and is a coroutine, so the object
// must last until the coroutine has finished.
const ResponseCheck kDefaultCheck{};

// Records the pauses instead of waiting, with a note taken at each one.
class RecordingSleeper : public Sleeper {
 public:
  explicit RecordingSleeper(std::function<std::string()> note = {}) : note_(std::move(note)) {}

  asio::awaitable<void> sleep(milliseconds duration) override {
    pauses.push_back(duration);
    // The note is taken while the probe is between two attempts, which shows how many requests had
    // been made when the pause began.
    if (note_) {
      notes.push_back(note_());
    }
    // Makes the function a coroutine. It never suspends on a timer, so a test with 254 pauses of 2
    // seconds does not wait for them.
    co_return;
  }

  std::vector<milliseconds> pauses;
  std::vector<std::string> notes;

 private:
  std::function<std::string()> note_;
};

class ProbeTest : public testing::ScriptedClientTest {
 protected:
  // The prober and its URL view live on this frame, which is enough because run_coroutine returns
  // only with the finished outcome.
  CheckOutcome probe(const std::string& url, std::uint8_t retries, Sleeper& sleeper) {
    SchemeProber prober(ProbeContext{client()}, sleeper);
    return testing::run_coroutine(io, prober.check(url, kDefaultCheck, retries));
  }
};

TEST_F(ProbeTest, MakesRetriesPlusOneAttemptsAtMost255WithPausesBetween) {
  struct Case {
    std::uint8_t retries;
    int attempts;
  };
  // The last two rows meet at the cap: 254 retries give 255 attempts, and 255 retries would give
  // 256 but also stop at 255.
  const std::vector<Case> cases = {{0, 1}, {1, 2}, {2, 3}, {254, 255}, {255, 255}};
  for (const auto& c : cases) {
    // The retry count is part of the path, so each case has a hit count of its own on the shared
    // server.
    const std::string path = "/status/503/retries-" + std::to_string(c.retries);
    RecordingSleeper sleeper;
    const CheckOutcome outcome = probe(server->url(path), c.retries, sleeper);
    EXPECT_FALSE(outcome.online);
    EXPECT_EQ(outcome.detail, "HEAD returned HTTP 503 Service Unavailable");
    // GET 0 shows that a HEAD answered with 503 is retried as a HEAD, with no GET after it.
    EXPECT_EQ(server->hits(path), "HEAD " + std::to_string(c.attempts) + " GET 0")
        << int{c.retries};
    // One pause fewer than attempts: none for a single attempt, 254 for 255.
    EXPECT_EQ(sleeper.pauses, std::vector<milliseconds>(c.attempts - 1, milliseconds(2000)))
        << int{c.retries};
  }
}

// A URL the client refuses counts as an ordinary down outcome, not as a local failure, so 3
// retries still make 4 attempts with 3 pauses between them.
TEST_F(ProbeTest, AnUnusableUrlStillMakesEveryAttempt) {
  RecordingSleeper sleeper;
  const CheckOutcome outcome = probe("no scheme here", 3, sleeper);
  EXPECT_EQ(outcome.detail,
            "GET request failed after HEAD request failed: builder error: builder error");
  EXPECT_EQ(sleeper.pauses.size(), 3U);
}

TEST_F(ProbeTest, KeepsTheFirstUpAttempt) {
  const std::string path = "/flaky/second/1";
  // The sleeper captures the path by reference, so the path is declared first and outlives it.
  RecordingSleeper sleeper([&path] { return server->hits(path); });
  const CheckOutcome outcome = probe(server->url(path), 3, sleeper);
  EXPECT_TRUE(outcome.online);
  EXPECT_EQ(outcome.detail, "HEAD returned HTTP 200 OK");
  // One pause, after the first attempt and before the second.
  EXPECT_EQ(sleeper.notes, std::vector<std::string>{"HEAD 1 GET 0"});
  // Two of the four permitted attempts were made, so the up answer ended the loop.
  EXPECT_EQ(server->hits(path), "HEAD 2 GET 0");
}

// The three attempts get 503, 500 and 404 in turn. The detail must be that of the 404, so each
// later down outcome replaces the one before it.
TEST_F(ProbeTest, KeepsTheLastOfDownAttempts) {
  const std::string path = "/sequence/last/503,500,404";
  RecordingSleeper sleeper([&path] { return server->hits(path); });
  const CheckOutcome outcome = probe(server->url(path), 2, sleeper);
  EXPECT_FALSE(outcome.online);
  EXPECT_EQ(outcome.detail, "HEAD returned HTTP 404 Not Found");
  EXPECT_EQ(sleeper.notes, (std::vector<std::string>{"HEAD 1 GET 0", "HEAD 2 GET 0"}));
  EXPECT_EQ(server->hits(path), "HEAD 3 GET 0");
}

TEST_F(ProbeTest, DoesNotPauseAfterAnUpAttempt) {
  RecordingSleeper sleeper;
  const CheckOutcome outcome = probe(server->url("/status/204/up"), 5, sleeper);
  EXPECT_TRUE(outcome.online);
  EXPECT_EQ(outcome.detail, "HEAD returned HTTP 204 No Content");
  EXPECT_TRUE(sleeper.pauses.empty());
}

// A kind known to these tests alone: each attempt takes the next word of
// its script ("up", "down", "local": out of a local resource, "cancel": the
// probe's own cancellation arrives while it runs) and notes what it was
// given.
struct FakeKind {
  // An attempt is a plain function pointer and can carry no state, so the script and the notes are
  // static. A test must set the script and clear the attempts before each probe.
  static inline std::vector<std::string> script;
  static inline std::vector<std::string> attempts;  // "URL options", one per attempt
  static inline asio::cancellation_signal stop;     // the running probe's

  static asio::awaitable<CheckOutcome> attempt(ProbeContext& /*context*/, std::string_view url,
                                               const ResponseCheck& options) {
    attempts.push_back(std::string(url) + " " + response_check_text(options));
    // The attempt has just been noted, so the size less one is its index in the script. at()
    // throws if the loop makes more attempts than the script has words.
    const std::string word = script.at(attempts.size() - 1);
    if (word == "cancel") {
      // Emitted from within the attempt, so the request is already pending when the loop next asks
      // whether to stop. The attempt still returns a down outcome, whose detail the test can
      // recognise.
      stop.emit(asio::cancellation_type::terminal);
    }
    co_return CheckOutcome{.online = word == "up",
                           .detail = "attempt " + std::to_string(attempts.size()) + " " + word,
                           .local_failure = word == "local" ? "Too many open files" : ""};
  }
};

// The program's kinds and one more: adding a kind is a line of this table.
std::vector<ProbeKind> kinds_with_fake() {
  std::vector<ProbeKind> kinds(probe_kinds().begin(), probe_kinds().end());
  kinds.push_back(ProbeKind{"fake", &FakeKind::attempt});
  return kinds;
}

// Wraps check for a probe that will be cancelled.
asio::awaitable<CheckOutcome> probe_cancellable(Prober& prober, std::string_view url,
                                                const ResponseCheck& check, std::uint8_t retries) {
  // By default an asio coroutine throws at its next co_await once cancelled. With that off, check
  // can see the stop request itself and return its outcome, which the test then reads.
  co_await asio::this_coro::throw_if_cancelled(false);
  co_return co_await prober.check(url, check, retries);
}

TEST_F(ProbeTest, RetriesAnyKindByTheSameRules) {
  struct Case {
    std::vector<std::string> script;
    std::uint8_t retries;
    std::string detail;  // of the outcome that stands
    std::size_t pauses;
  };
  // Scripts with words left over prove an early end. In "down", "local", "up" the first attempt is
  // followed by a pause, the second ends the probe, and the "up" is never taken.
  const std::vector<Case> cases = {
      {{"up", "down"}, 3, "attempt 1 up", 0},
      {{"down", "up", "down"}, 3, "attempt 2 up", 1},
      {{"down", "down", "down"}, 2, "attempt 3 down", 2},
      {{"down"}, 0, "attempt 1 down", 0},
      // No verdict: the probe ends with it, unretried.
      {{"down", "local", "up"}, 3, "attempt 2 local", 1},
      // Cancelled: no pause, no further attempt.
      {{"cancel", "up"}, 3, "attempt 1 cancel", 0},
  };
  // The prober keeps only a span over this vector, so it must outlive every prober made in the
  // loop.
  const std::vector<ProbeKind> kinds = kinds_with_fake();
  const ResponseCheck check{{}, "Welcome", std::nullopt};
  for (const Case& c : cases) {
    FakeKind::script = c.script;
    FakeKind::attempts.clear();
    RecordingSleeper sleeper;
    SchemeProber prober(ProbeContext{client()}, sleeper, kinds);
    // The URL is upper case while the kind is registered as "fake", so the lookup has to ignore
    // case, and the attempt must still be given the URL as written. The bound slot is what carries
    // FakeKind::stop into the coroutine.
    auto done =
        asio::co_spawn(io, probe_cancellable(prober, "FAKE://svc/1", check, c.retries),
                       asio::bind_cancellation_slot(FakeKind::stop.slot(), asio::use_future));
    // An io_context that has run out of work stays stopped, and run() would return at once in the
    // next case without the restart.
    io.restart();
    io.run();
    // The coroutine has finished by the time run() returns, so get() does not block. It would
    // rethrow an exception that escaped the probe.
    const CheckOutcome outcome = done.get();
    EXPECT_EQ(outcome.detail, c.detail) << c.detail;
    EXPECT_EQ(sleeper.pauses, std::vector<milliseconds>(c.pauses, milliseconds(2000))) << c.detail;
    // Holds for the early ends too: the cancelled probe has 0 pauses and 1 attempt, the local
    // failure 1 pause and 2 attempts.
    const std::size_t made = c.pauses + 1;
    // Every attempt must have received the same URL and the caller's check, here with its Expect
    // text.
    EXPECT_EQ(FakeKind::attempts, std::vector<std::string>(made, "FAKE://svc/1 Expect \"Welcome\""))
        << c.detail;
  }
}

TEST_F(ProbeTest, ProbesEachUrlByTheKindOfItsScheme) {
  const std::vector<ProbeKind> kinds = kinds_with_fake();
  // "Fake:svc" has neither slashes nor a lower-case scheme and still finds the fake kind. "fakes"
  // is not registered, so the HTTP kind takes it and reports the URL as unusable.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"fake://svc/2", "attempt 1 up"},
      {"Fake:svc", "attempt 1 up"},
      {server->url("/status/200/by-scheme"), "HEAD returned HTTP 200 OK"},
      {"fakes://svc/3",
       "GET request failed after HEAD request failed: builder error for url "
       "(fakes://svc/3): builder error for url (fakes://svc/3)"},
  };
  for (const auto& [url, detail] : cases) {
    // With 0 retries one word is enough. The URLs that go to the HTTP kind leave it unused.
    FakeKind::script = {"up"};
    FakeKind::attempts.clear();
    RecordingSleeper sleeper;
    SchemeProber prober(ProbeContext{client()}, sleeper, kinds);
    EXPECT_EQ(testing::run_coroutine(io, prober.check(url, kDefaultCheck, 0)).detail, detail)
        << url;
  }
  // The server saw one HEAD, so the http URL really went through the client and not through the
  // fake kind.
  EXPECT_EQ(server->hits("/status/200/by-scheme"), "HEAD 1 GET 0");
}

TEST(TimerSleeper, WaitsOnTheRuntimesClock) {
  asio::io_context io;
  TimerSleeper sleeper;
  // Read before the sleep starts, so the measured span covers all of it. Only a lower bound is
  // checked, which a slow machine cannot break.
  const auto start = std::chrono::steady_clock::now();
  testing::run_coroutine(io, sleeper.sleep(milliseconds(30)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(30));
}

}  // namespace
}  // namespace siteward
