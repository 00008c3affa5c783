/*
 * Runs http_attempt to completion against a scripted local server, an nginx instance and URLs that
 * cannot be reached or parsed, then compares verdict, detail, cause, answered flag and slowness.
 * Most tests are tables: each row names a path whose segments tell the server how to behave, and
 * the server's request counts show which methods were really sent. Tests that need a time limit
 * call client(n) before the first probe, because the fixture fetches its client anew for each
 * probe.
 */
#include "checking/http_probe.h"

#include <gtest/gtest.h>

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

// No status list, no texts and no threshold, which gives the HEAD-first route with 200 to 399
// accepted. Being at namespace scope, it can serve as the default argument that probe takes by
// reference.
const ResponseCheck kDefaultCheck{};

// Drives the coroutine from plain test code: probe returns once the attempt is over, so request
// counts read afterwards include it. The context is a local that outlives the run.
class HttpProbeTest : public testing::ScriptedClientTest {
 protected:
  CheckOutcome probe(const std::string& url, const ResponseCheck& check = kDefaultCheck) {
    ProbeContext context{client()};
    return testing::run_coroutine(io, http_attempt(context, url, check));
  }
};

// One expected result under the default check. In a path such as /split/405/200/a the first number
// is the answer to HEAD and the second the answer to GET; the last segment only keeps the path
// distinct.
struct Row {
  std::string path;  // on the scripted server, or a whole URL
  bool online;
  std::string detail;
  std::string hits;  // requests the server saw for the path; empty: not checked
};

// `path` must not be empty, as its first character decides between server path and whole URL. Hits
// are totals for a path, so a row that checks them needs a path nothing else has requested from
// the same server.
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

// Covers the ways out of the HEAD-first route: HEAD judged, GET judged after a 405 or a broken
// HEAD, and both failed. When both fail, the detail nests the HEAD error inside the GET one, so
// the refused URL shows up twice. "example.com" has no scheme and fails before there is a URL to
// name.
TEST_F(HttpProbeTest, WritesTheDetailOfEachWayAProbeEnds) {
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

// A status leaves no cause, whether it is 503 from HEAD or 405 and then 500. A broken HEAD keeps
// its cause even though the GET after it succeeds, so an up outcome can carry one.
TEST_F(HttpProbeTest, NamesTheCauseOfEachFailedRequest) {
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
  // The port and the text after it change from run to run, so only the fixed parts are compared:
  // the HEAD cause in front, the GET cause after the separator.
  const std::string both = probe(refused).cause;
  EXPECT_TRUE(both.starts_with("HEAD: Failed to connect to 127.0.0.1 port ")) << both;
  EXPECT_NE(both.find("; GET: Failed to connect to 127.0.0.1 port "), std::string::npos) << both;
}

// Any status, from HEAD or from GET, says that the network on the way works.
TEST_F(HttpProbeTest, SaysWhetherAServerAnswered) {
  // The limit of 1 is what makes /split-slow/3 time out, as its GET answer is held back for three
  // seconds. The outcome still counts as answered because of the 405 before it.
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

// The detail mentions the 405 but the cause starts with "GET: ", since an answered HEAD adds no
// cause and joined_causes then returns the GET's alone. The elapsed time in the cause varies,
// hence the prefix match.
TEST_F(HttpProbeTest, GivesUpOnAGetThatRunsOutOfTime) {
  client(1);
  const std::string url = server->url("/split-slow/3");
  const CheckOutcome outcome = probe(url);
  EXPECT_FALSE(outcome.online);
  EXPECT_EQ(
      outcome.detail,
      "GET request failed after HEAD not allowed: error sending request for url (" + url + ")");
  EXPECT_TRUE(outcome.cause.starts_with("GET: Operation timed out after ")) << outcome.cause;
}

// Pins the borders of the default range (399 is up, 400 is down), the statuses that must not
// trigger a GET (404, 501), and replies or URLs that yield no status at all.
TEST_F(HttpProbeTest, JudgesEdgeCases) {
  const std::string base = server->url("");
  // Five redirects are followed and a sixth is an error. From /redirect/6 the hops lead to 5, 4,
  // 3, 2 and 1, and the redirect that /redirect/1 answers with is one too many, so the error names
  // that URL and not the requested one. The ftp URL parses, so its builder error can quote it;
  // "localhost" has no scheme and gets the bare message.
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

// Like Row, but with a check of its own. The path may have a query, which tells the server what to
// send and is left out when hits are looked up.
struct CheckRow {
  std::string path;  // on the scripted server, or a whole URL
  ResponseCheck check;
  bool online;
  std::string detail;
  std::string hits;  // requests the server saw for the path; empty: not checked
};

// These helpers fill ResponseCheck by position: status ranges, expected text, unexpected text. The
// last two accept the same kinds of value, so swapping them would still compile and turn the
// meaning around.
ResponseCheck expect(std::string text) { return {{}, std::move(text), std::nullopt}; }
ResponseCheck expect_not(std::string text) { return {{}, std::nullopt, std::move(text)}; }
// With `text` left out the check has only a status list and reads no body, so HEAD still goes
// first.
ResponseCheck statuses(std::vector<StatusRange> ranges, std::optional<std::string> text = {}) {
  return {std::move(ranges), std::move(text), std::nullopt};
}

// Shows how status list and texts combine: the status is judged first, the body only if the status
// passed, and the same list decides whether a redirect is followed or is itself the answer.
TEST_F(HttpProbeTest, JudgesTheAnswerByTheTargetsCheck) {
  const std::string refused = "http://127.0.0.1:" + std::to_string(testing::free_port()) + "/";
  const std::string ok = "GET returned HTTP 200 OK";
  // A "|" in a /text query splits the body into pieces, so "Wel|come" proves that a match may span
  // two reads. The filler rows straddle the limit of 1 MiB: after 1023 KiB "Welcome" still fits,
  // after 1024 KiB it lies beyond. The gzip rows show that decoded bytes count. In the redirect
  // chain each hop removes one layer of escaping: %253F becomes %3F in the first Location and "?"
  // in the second, which leaves /text/200/chain-end?Welcome.
  const std::vector<CheckRow> rows = {
      // The /text, /filler and /gzip paths answer 405 to HEAD: Expect sends none.
      {"/text/200/found?%3Cp%3EWelcome%3C/p%3E", expect("Welcome"), true, ok, "HEAD 0 GET 1"},
      {"/text/200/split?%3Cp%3EWel|come%3C/p%3E", expect("Welcome"), true, ok, "HEAD 0 GET 1"},
      {"/text/200/case?welcome", expect("Welcome"), false, ok + "; expected text not found", ""},
      {"/text/200/empty?", expect("Welcome"), false, ok + "; expected text not found", ""},
      {"/filler/1023/within?Welcome", expect("Welcome"), true, ok, ""},
      {"/filler/1024/beyond?Welcome", expect("Welcome"), false,
       ok + "; expected text not found within the first 1 MiB", ""},
      {"/filler/65536/huge?Welcome", expect("Welcome"), false,
       ok + "; expected text not found within the first 1 MiB", "HEAD 0 GET 1"},
      {"/gzip/64/small?Welcome", expect("Welcome"), true, ok, ""},
      {"/gzip/2048/large?Welcome", expect("Welcome"), false,
       ok + "; expected text not found within the first 1 MiB", ""},
      {"/text/200/maintenance?Down%20for%20main|tenance", expect_not("maintenance"), false,
       ok + "; unexpected text found", ""},
      {"/text/200/open?Shop%20open", expect_not("maintenance"), true, ok, ""},
      {"/text/503/failed?Welcome", expect("Welcome"), false,
       "GET returned HTTP 503 Service Unavailable", "HEAD 0 GET 1"},
      {"/text/500/expected-failure?maintenance", statuses({{500, 500}}, "maintenance"), true,
       "GET returned HTTP 500 Internal Server Error", ""},
      {"/redirect-to/chain?/redirect-to/chain-2%3F/text/200/chain-end%253FWelcome",
       expect("Welcome"), true, ok, "HEAD 0 GET 1"},
      {"/redirect/3", expect("end of the redirect chain"), true, ok, ""},
      {refused, expect("Welcome"), false,
       "GET request failed: error sending request for url (" + refused + ")", ""},
      // A Status list alone keeps HEAD first.
      {"/status/500/listed", statuses({{500, 500}}), true,
       "HEAD returned HTTP 500 Internal Server Error", "HEAD 1 GET 0"},
      {"/status/401/listed", statuses({{200, 299}, {401, 401}}), true,
       "HEAD returned HTTP 401 Unauthorized", "HEAD 1 GET 0"},
      {"/status/200/unlisted", statuses({{401, 401}}), false, "HEAD returned HTTP 200 OK",
       "HEAD 1 GET 0"},
      {"/split/405/401/listed", statuses({{401, 401}}), true,
       "GET after HEAD not allowed returned HTTP 401 Unauthorized", "HEAD 1 GET 1"},
      {"/redirect-to/listed?/status/200/listed-target", statuses({{302, 302}}), true,
       "HEAD returned HTTP 302 Found", "HEAD 1 GET 0"},
      {"/redirect-to/listed-expect?/text/200/never%3FWelcome", statuses({{302, 302}}, "Welcome"),
       false, "GET returned HTTP 302 Found; expected text not found", "HEAD 0 GET 1"},
      {"/redirect/1", statuses({{200, 299}, {301, 301}}), true, "HEAD returned HTTP 200 OK", ""},
      {"/moved/301", statuses({{200, 299}}), false, "HEAD returned HTTP 404 Not Found", ""},
  };
  for (const CheckRow& row : rows) {
    const bool on_server = row.path.front() == '/';
    const std::string url = on_server ? server->url(row.path) : row.path;
    const CheckOutcome outcome = probe(url, row.check);
    EXPECT_EQ(outcome.online, row.online) << row.path;
    EXPECT_EQ(outcome.detail, row.detail) << row.path;
    if (!row.hits.empty()) {
      // The server counts by path without query. For a path with no "?", find gives npos and
      // substr keeps the whole string.
      EXPECT_EQ(server->hits(row.path.substr(0, row.path.find('?'))), row.hits) << row.path;
    }
  }
  // One GET at the far end shows that both hops of the chain were followed, and with GET, not
  // HEAD.
  EXPECT_EQ(server->hits("/text/200/chain-end"), "HEAD 0 GET 1");
  // A redirect that is the answer is not followed.
  EXPECT_EQ(server->hits("/status/200/listed-target"), "HEAD 0 GET 0");
  // A listed 302 is final for a GET with a text as well: the redirect's own body is searched and
  // the target stays untouched.
  EXPECT_EQ(server->hits("/text/200/never"), "HEAD 0 GET 0");
}

// The status passes and the text has not come when time runs out, so the search is unsettled and
// the read error is reported. "expected text not found" would be wrong here, because the rest of
// the body was never seen.
TEST_F(HttpProbeTest, ABodyThatStopsComingFailsTheCheck) {
  client(1);
  const std::string url = server->url("/stream/expect");
  const ResponseCheck check = expect("Welcome");
  const CheckOutcome outcome = probe(url, check);
  EXPECT_FALSE(outcome.online);
  EXPECT_EQ(outcome.detail,
            "GET returned HTTP 200 OK; reading the body failed: error sending request for url (" +
                url + ")");
  EXPECT_TRUE(outcome.cause.starts_with("GET: Operation timed out after ")) << outcome.cause;
}

// The nested detail shows that GET was tried after HEAD, so running out of time does not count as
// a local failure. The zero hits show that neither request reached the server.
TEST_F(HttpProbeTest, AZeroTimeLimitMakesEveryRequestFail) {
  client(0);
  const std::string url = server->url("/status/200/zero");
  const CheckOutcome outcome = probe(url);
  EXPECT_FALSE(outcome.online);
  EXPECT_EQ(outcome.detail,
            "GET request failed after HEAD request failed: error sending request for url (" + url +
                "): error sending request for url (" + url + ")");
  EXPECT_EQ(server->hits("/status/200/zero"), "HEAD 0 GET 0");
}

// Takes the check by value, so a threshold can be laid over another helper's result, as in
// slow_after(milliseconds(100), expect("Welcome")).
ResponseCheck slow_after(milliseconds threshold, ResponseCheck check = {}) {
  check.slow = threshold;
  return check;
}

// The server's delays are lower bounds on how long an attempt takes, so only
// they are asserted.
TEST_F(HttpProbeTest, SaysHowLongAnUpAttemptSlowerThanItsThresholdTook) {
  // `at_least` does two jobs: whether it is set says if the attempt must be reported slow, and its
  // value is the least time that report may give.
  struct Case {
    std::string path;
    ResponseCheck check;
    bool online;
    std::optional<milliseconds> at_least;  // nothing: not slow
  };
  // Far longer than the 0.3 second delay, so an attempt measured against it is up and not slow.
  const milliseconds day = kLongestSlow;
  // Each slow row has a delay well above its threshold, so a fast machine cannot turn it into a
  // pass within time. Four pieces have three gaps of 50 ms, which makes 150 ms against a threshold
  // of 100. The 503 row has a threshold of 1 ms but must report nothing, since only up outcomes
  // are measured against it.
  const std::vector<Case> cases = {
      {"/slow/0.3/over", slow_after(milliseconds(100)), true, milliseconds(300)},
      {"/slow/0.3/within", slow_after(day), true, std::nullopt},
      {"/slow/0.3/no-threshold", {}, true, std::nullopt},
      // The attempt is timed whole: HEAD, then the GET after its 405.
      {"/split-slow/0.3/fallback", slow_after(milliseconds(100)), true, milliseconds(300)},
      // And the body read: four pieces, 50 ms apart.
      {"/text/200/pieces?a|b|c|Welcome", slow_after(milliseconds(100), expect("Welcome")), true,
       milliseconds(150)},
      // A down answer is down, however long it took.
      {"/status/503/down", slow_after(milliseconds(1)), false, std::nullopt},
  };
  for (const Case& c : cases) {
    const CheckOutcome outcome = probe(server->url(c.path), c.check);
    EXPECT_EQ(outcome.online, c.online) << c.path;
    EXPECT_EQ(outcome.slow.has_value(), c.at_least.has_value()) << c.path;
    // The EXPECT above does not stop the test on a mismatch, so both sides are checked again
    // before they are dereferenced.
    if (outcome.slow && c.at_least) {
      EXPECT_GE(*outcome.slow, *c.at_least) << c.path;
    }
  }
}

// Without a text the request carries no search, and the GET that follows the 405 is judged by its
// status while the body is still streaming.
TEST_F(HttpProbeTest, ReadsNoBody) {
  // The body streams for a minute; a probe that read it would run out of time.
  client(3);
  const CheckOutcome outcome = probe(server->url("/stream"));
  EXPECT_TRUE(outcome.online);
  EXPECT_EQ(outcome.detail, "GET after HEAD not allowed returned HTTP 200 OK");
}

// The probes run one after another through the fixture's client. The last one asks for a missing
// page, so the shared connection is shown to carry a 404 as well as the 200s.
TEST_F(HttpProbeTest, ConsecutiveProbesShareOneConnection) {
  const testing::Nginx nginx;
  const std::string url = "http://127.0.0.1:" + std::to_string(nginx.plain_port()) + "/";
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(probe(url).detail, "HEAD returned HTTP 200 OK");
  }
  EXPECT_EQ(probe(url + "missing").detail, "HEAD returned HTTP 404 Not Found");
  const auto log = nginx.access_log(4);
  // An ASSERT, because log[0] below must exist. Four lines also mean that each probe sent one
  // request, with no GET after the 404.
  ASSERT_EQ(log.size(), 4U);
  // The first field of a log line, up to the first space, stands for the connection; equal fields
  // in all four lines mean that it was reused.
  const std::string first = log[0].substr(0, log[0].find(' '));
  for (const auto& line : log) {
    EXPECT_EQ(line.substr(0, line.find(' ')), first) << line;
  }
}

}  // namespace
}  // namespace siteward
