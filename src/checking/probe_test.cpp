#include "checking/probe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/run_coroutine.h"
#include "support/servers.h"

namespace siteward {
namespace {

using std::chrono::milliseconds;

// Records the pauses instead of waiting, with a note taken at each one.
class RecordingSleeper : public Sleeper {
 public:
  explicit RecordingSleeper(std::function<std::string()> note = {}) : note_(std::move(note)) {}

  asio::awaitable<void> sleep(milliseconds duration) override {
    pauses.push_back(duration);
    if (note_) {
      notes.push_back(note_());
    }
    co_return;
  }

  std::vector<milliseconds> pauses;
  std::vector<std::string> notes;

 private:
  std::function<std::string()> note_;
};

class ProbeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new testing::ScriptedHttpServer(); }
  static void TearDownTestSuite() { delete server; }

  HttpClient& client(std::uint64_t timeout_seconds = 5) {
    if (!client_) {
      auto built = build_http_client(io, timeout_seconds);
      EXPECT_TRUE(built.ok()) << built.error().one_line();
      client_ = std::move(*built);
    }
    return *client_;
  }

  CheckOutcome probe(const std::string& url, std::uint8_t retries, Sleeper& sleeper) {
    return testing::run_coroutine(io, check_with_retries(client(), url, retries, sleeper));
  }

  CheckOutcome probe(const std::string& url) {
    RecordingSleeper sleeper;
    return probe(url, 0, sleeper);
  }

  static testing::ScriptedHttpServer* server;
  asio::io_context io;
  std::unique_ptr<HttpClient> client_;
};

testing::ScriptedHttpServer* ProbeTest::server = nullptr;

struct Row {
  std::string path;  // on the scripted server, or a whole URL
  bool online;
  std::string detail;
  std::string hits;  // requests the server saw for the path; empty: not checked
};

void expect_rows(const std::vector<Row>& rows,
                 const std::function<CheckOutcome(const std::string&)>& probe,
                 const testing::ScriptedHttpServer& server) {
  for (const auto& row : rows) {
    const bool on_server = row.path.front() == '/';
    const CheckOutcome outcome = probe(on_server ? server.url(row.path) : row.path);
    EXPECT_EQ(outcome.online, row.online) << row.path;
    EXPECT_EQ(outcome.detail, row.detail) << row.path;
    if (!row.hits.empty()) {
      EXPECT_EQ(server.hits(row.path), row.hits) << row.path;
    }
  }
}

TEST_F(ProbeTest, WritesTheDetailOfEachWayAProbeEnds) {
  const std::string base = server->url("");
  const std::string refused = "http://127.0.0.1:" + std::to_string(testing::free_port()) + "/";
  const std::vector<Row> rows = {
      {"/status/200/a", true, "HEAD returned HTTP 200 OK", "HEAD 1 GET 0"},
      {"/redirect/1", true, "HEAD returned HTTP 200 OK", ""},
      {"/status/503/a", false, "HEAD returned HTTP 503 Service Unavailable", "HEAD 1 GET 0"},
      {"/split/405/200/a", true, "GET after HEAD not allowed returned HTTP 200 OK", "HEAD 1 GET 1"},
      {"/status/405/a", false, "GET after HEAD not allowed returned HTTP 405 Method Not Allowed",
       "HEAD 1 GET 1"},
      {"/split-broken/a", true,
       "GET after HEAD request failed: error sending request for url (" + base +
           "/split-broken/a) returned HTTP 200 OK",
       "HEAD 1 GET 1"},
      {refused, false,
       "GET request failed after HEAD request failed: error sending request for url (" + refused +
           "): error sending request for url (" + refused + ")",
       ""},
      {"example.com", false,
       "GET request failed after HEAD request failed: builder error: builder error", ""},
  };
  expect_rows(
      rows, [this](const std::string& url) { return probe(url); }, *server);
}

TEST_F(ProbeTest, NamesTheCauseOfEachFailedRequest) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(testing::free_port()) + "/";
  const std::string malformed = "URL using bad/illegal format or missing URL";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {server->url("/status/503/cause"), ""},
      {server->url("/split/405/500/cause"), ""},
      {server->url("/split-broken/cause"), "HEAD: No complete response head received"},
      {"example.com", "HEAD: " + malformed + "; GET: " + malformed},
  };
  for (const auto& [url, cause] : cases) {
    EXPECT_EQ(probe(url).cause, cause) << url;
  }
  const std::string both = probe(refused).cause;
  EXPECT_TRUE(both.starts_with("HEAD: Failed to connect to 127.0.0.1 port ")) << both;
  EXPECT_NE(both.find("; GET: Failed to connect to 127.0.0.1 port "), std::string::npos) << both;
}

// Any status, from HEAD or from GET, says that the network on the way works.
TEST_F(ProbeTest, SaysWhetherAServerAnswered) {
  client(1);
  const std::string refused = "http://127.0.0.1:" + std::to_string(testing::free_port()) + "/";
  const std::vector<std::pair<std::string, bool>> cases = {
      {server->url("/status/200/answered"), true},
      {server->url("/status/503/answered"), true},
      {server->url("/split-broken/answered"), true},
      {server->url("/split-slow/3"), true},  // a 405 to HEAD, then a GET that times out
      {refused, false},
      {"example.com", false},
  };
  for (const auto& [url, answered] : cases) {
    EXPECT_EQ(probe(url).answered, answered) << url;
  }
}

TEST_F(ProbeTest, GivesUpOnAGetThatRunsOutOfTime) {
  client(1);
  const std::string url = server->url("/split-slow/3");
  const CheckOutcome outcome = probe(url);
  EXPECT_FALSE(outcome.online);
  EXPECT_EQ(
      outcome.detail,
      "GET request failed after HEAD not allowed: error sending request for url (" + url + ")");
  EXPECT_TRUE(outcome.cause.starts_with("GET: Operation timed out after ")) << outcome.cause;
}

TEST_F(ProbeTest, JudgesEdgeCases) {
  const std::string base = server->url("");
  const std::vector<Row> rows = {
      {"/split/501/200/b", false, "HEAD returned HTTP 501 Not Implemented", "HEAD 1 GET 0"},
      {"/split/404/200/b", false, "HEAD returned HTTP 404 Not Found", "HEAD 1 GET 0"},
      {"/split/405/404/b", false, "GET after HEAD not allowed returned HTTP 404 Not Found",
       "HEAD 1 GET 1"},
      {"/status/304/b", true, "HEAD returned HTTP 304 Not Modified", "HEAD 1 GET 0"},
      {"/status/399/b", true, "HEAD returned HTTP 399 <unknown status code>", "HEAD 1 GET 0"},
      {"/status/302/b", true, "HEAD returned HTTP 302 Found", "HEAD 1 GET 0"},
      {"/status/200/b", true, "HEAD returned HTTP 200 OK", "HEAD 1 GET 0"},
      {"/status/400/b", false, "HEAD returned HTTP 400 Bad Request", "HEAD 1 GET 0"},
      {"/status/599/b", false, "HEAD returned HTTP 599 <unknown status code>", "HEAD 1 GET 0"},
      {"/redirect/5", true, "HEAD returned HTTP 200 OK", ""},
      {"/redirect/6", false,
       "GET request failed after HEAD request failed: error following redirect for url (" + base +
           "/redirect/1): error following redirect for url (" + base + "/redirect/1)",
       ""},
      {"/malformed", false,
       "GET request failed after HEAD request failed: error sending request for url (" + base +
           "/malformed): error sending request for url (" + base + "/malformed)",
       ""},
      {"/close-mid-head", false,
       "GET request failed after HEAD request failed: error sending request for url (" + base +
           "/close-mid-head): error sending request for url (" + base + "/close-mid-head)",
       ""},
      {"ftp://127.0.0.1/pub", false,
       "GET request failed after HEAD request failed: builder error for url (ftp://127.0.0.1/pub): "
       "builder error for url (ftp://127.0.0.1/pub)",
       ""},
      {"localhost", false,
       "GET request failed after HEAD request failed: builder error: builder error", ""},
  };
  expect_rows(
      rows, [this](const std::string& url) { return probe(url); }, *server);
}

TEST_F(ProbeTest, AZeroTimeLimitMakesEveryRequestFail) {
  client(0);
  const std::string url = server->url("/status/200/zero");
  const CheckOutcome outcome = probe(url);
  EXPECT_FALSE(outcome.online);
  EXPECT_EQ(outcome.detail,
            "GET request failed after HEAD request failed: error sending request for url (" + url +
                "): error sending request for url (" + url + ")");
  EXPECT_EQ(server->hits("/status/200/zero"), "HEAD 0 GET 0");
}

TEST_F(ProbeTest, MakesRetriesPlusOneAttemptsAtMost255WithPausesBetween) {
  struct Case {
    std::uint8_t retries;
    int attempts;
  };
  const std::vector<Case> cases = {{0, 1}, {1, 2}, {2, 3}, {254, 255}, {255, 255}};
  for (const auto& c : cases) {
    const std::string path = "/status/503/retries-" + std::to_string(c.retries);
    RecordingSleeper sleeper;
    const CheckOutcome outcome = probe(server->url(path), c.retries, sleeper);
    EXPECT_FALSE(outcome.online);
    EXPECT_EQ(outcome.detail, "HEAD returned HTTP 503 Service Unavailable");
    EXPECT_EQ(server->hits(path), "HEAD " + std::to_string(c.attempts) + " GET 0")
        << int{c.retries};
    EXPECT_EQ(sleeper.pauses, std::vector<milliseconds>(c.attempts - 1, milliseconds(2000)))
        << int{c.retries};
  }
}

TEST_F(ProbeTest, AnUnusableUrlStillMakesEveryAttempt) {
  RecordingSleeper sleeper;
  const CheckOutcome outcome = probe("no scheme here", 3, sleeper);
  EXPECT_EQ(outcome.detail,
            "GET request failed after HEAD request failed: builder error: builder error");
  EXPECT_EQ(sleeper.pauses.size(), 3U);
}

TEST_F(ProbeTest, KeepsTheFirstUpAttempt) {
  const std::string path = "/flaky/second/1";
  RecordingSleeper sleeper([&path] { return server->hits(path); });
  const CheckOutcome outcome = probe(server->url(path), 3, sleeper);
  EXPECT_TRUE(outcome.online);
  EXPECT_EQ(outcome.detail, "HEAD returned HTTP 200 OK");
  // One pause, after the first attempt and before the second.
  EXPECT_EQ(sleeper.notes, std::vector<std::string>{"HEAD 1 GET 0"});
  EXPECT_EQ(server->hits(path), "HEAD 2 GET 0");
}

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

TEST_F(ProbeTest, ReadsNoBody) {
  // The body streams for a minute; a probe that read it would run out of time.
  client(3);
  const CheckOutcome outcome = probe(server->url("/stream"));
  EXPECT_TRUE(outcome.online);
  EXPECT_EQ(outcome.detail, "GET after HEAD not allowed returned HTTP 200 OK");
}

TEST_F(ProbeTest, ConsecutiveProbesShareOneConnection) {
  const testing::Nginx nginx;
  const std::string url = "http://127.0.0.1:" + std::to_string(nginx.plain_port()) + "/";
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(probe(url).detail, "HEAD returned HTTP 200 OK");
  }
  EXPECT_EQ(probe(url + "missing").detail, "HEAD returned HTTP 404 Not Found");
  const auto log = nginx.access_log(4);
  ASSERT_EQ(log.size(), 4U);
  const std::string first = log[0].substr(0, log[0].find(' '));
  for (const auto& line : log) {
    EXPECT_EQ(line.substr(0, line.find(' ')), first) << line;
  }
}

TEST(TimerSleeper, WaitsOnTheRuntimesClock) {
  asio::io_context io;
  TimerSleeper sleeper;
  const auto start = std::chrono::steady_clock::now();
  testing::run_coroutine(io, sleeper.sleep(milliseconds(30)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(30));
}

}  // namespace
}  // namespace siteward
