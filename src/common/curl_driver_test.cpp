/*
 * Runs real transfers through the driver against a local HTTP server and checks curl's result
 * codes, the connection counters and the order of completion. Each test builds its easy handles,
 * hands them to `perform` on the fixture's io_context and inspects them once the coroutine has
 * ended. The fixture is built anew for each test, so a test starts with an empty connection pool.
 */
#include "common/curl_driver.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <string>
#include <vector>

#include "support/run_coroutine.h"
#include "support/servers.h"

namespace siteward {
namespace {

using testing::run_coroutine;
using testing::ScriptedHttpServer;

CurlEasy make_request(const std::string& url) {
  CurlEasy easy(curl_easy_init());
  curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str());
  // "*" turns proxies off for every host, so a proxy set in the environment cannot divert the
  // request.
  curl_easy_setopt(easy.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
  return easy;
}

long response_code(CURL* easy) {
  long code = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
  return code;
}

long new_connections(CURL* easy) {
  long count = 0;
  curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &count);
  return count;
}

class CurlDriverTest : public ::testing::Test {
 protected:
  ScriptedHttpServer server;
  asio::io_context io;
  // Declared after `io`, so it is destroyed first, while the io_context its timer and descriptors
  // use still exists.
  CurlDriver driver{io};
};

TEST_F(CurlDriverTest, RunsATransferToItsEnd) {
  const CurlEasy easy = make_request(server.url("/status/204"));
  const CURLcode result = run_coroutine(io, driver.perform(easy.get()));
  EXPECT_EQ(result, CURLE_OK);
  EXPECT_EQ(response_code(easy.get()), 204);
}

TEST_F(CurlDriverTest, ReportsCurlsFailure) {
  const CurlEasy easy = make_request("http://127.0.0.1:" + std::to_string(testing::free_port()));
  EXPECT_EQ(run_coroutine(io, driver.perform(easy.get())), CURLE_COULDNT_CONNECT);
}

TEST_F(CurlDriverTest, EndsATransferWhenCurlsTimerRunsOut) {
  const CurlEasy easy = make_request(server.url("/slow/5"));
  // The reply must take longer than these 200 ms, so that the end comes through the driver's timer
  // and not through socket activity.
  curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT_MS, 200L);
  EXPECT_EQ(run_coroutine(io, driver.perform(easy.get())), CURLE_OPERATION_TIMEDOUT);
}

TEST_F(CurlDriverTest, ReusesTheConnectionOfAnEarlierTransfer) {
  const CurlEasy first = make_request(server.url("/status/200"));
  const CurlEasy second = make_request(server.url("/status/200"));
  const int connections_before = server.connections();
  // The first transfer must end before the second starts, or its connection would not yet be back
  // in the pool. The handles differ, so reuse can only come from the shared multi handle.
  ASSERT_EQ(run_coroutine(io, driver.perform(first.get())), CURLE_OK);
  ASSERT_EQ(run_coroutine(io, driver.perform(second.get())), CURLE_OK);
  EXPECT_EQ(new_connections(first.get()), 1);
  EXPECT_EQ(new_connections(second.get()), 0);
  // One for the two transfers, one for this query itself.
  EXPECT_EQ(server.connections() - connections_before, 2);
}

// Records the order in which transfers end. `name` is taken by value: a
// coroutine's reference parameter would outlive its argument. (cppcheck reads
// neither the by-value parameter nor the coroutine's end as intended.)
// cppcheck-suppress passedByValue
asio::awaitable<void> perform_and_note(CurlDriver& driver, CURL* easy, std::string name,
                                       std::vector<std::string>& finished) {
  const CURLcode result = co_await driver.perform(easy);
  // cppcheck-suppress missingReturn
  finished.push_back(name + (result == CURLE_OK ? " ok" : " failed"));
}

TEST_F(CurlDriverTest, RunsTransfersSideBySide) {
  const CurlEasy slow = make_request(server.url("/slow/0.5"));
  const CurlEasy fast = make_request(server.url("/status/200"));
  std::vector<std::string> finished;
  // The slow transfer is spawned first, so "fast ok" leading the list shows that neither waits for
  // the other. Nothing runs until `io.run()`, which returns once both coroutines have ended; the
  // handles and `finished` must live until then.
  asio::co_spawn(io, perform_and_note(driver, slow.get(), "slow", finished), asio::detached);
  asio::co_spawn(io, perform_and_note(driver, fast.get(), "fast", finished), asio::detached);
  io.run();
  EXPECT_EQ(finished, (std::vector<std::string>{"fast ok", "slow ok"}));
}

}  // namespace
}  // namespace siteward
