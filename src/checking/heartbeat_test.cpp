/*
 * Checks the heartbeat at two levels: how a finished reply is judged, with hand-made replies and
 * no network, and how a ping is sent, with a real client against a local scripted server. Each
 * sending test builds its own server, io_context and client, and run_coroutine drives the ping on
 * that io_context until it has a result.
 */
#include "checking/heartbeat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/run_coroutine.h"
#include "support/servers.h"

namespace siteward {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST(HeartbeatTest, TakenOnlyWithAStatusThatATargetWouldBeUpWith) {
  struct Case {
    HttpReply reply;
    std::optional<std::string> error;  // none: taken
  };
  // 199 lies just below the accepted range, and 302 is taken as it stands. The last two replies
  // have no status: the error is the cause, or a fixed text when that is empty, but not the
  // message that holds the URL.
  const std::vector<Case> cases = {
      {{200, ""}, std::nullopt},
      {{204, ""}, std::nullopt},
      {{302, ""}, std::nullopt},
      {{404, ""}, "HTTP 404 Not Found"},
      {{503, ""}, "HTTP 503 Service Unavailable"},
      {{199, ""}, "HTTP 199 <unknown status code>"},
      {{std::nullopt, "error sending request for url (https://hc.example/s3cret)",
        "Couldn't connect to server"},
       "Couldn't connect to server"},
      {{std::nullopt, "error sending request for url (https://hc.example/s3cret)"},
       "the request failed"},
  };
  for (const Case& c : cases) {
    const Result<void> taken = heartbeat_taken(c.reply);
    SCOPED_TRACE(c.reply.status.value_or(0));
    if (c.error) {
      ASSERT_FALSE(taken);
      EXPECT_EQ(taken.error().one_line(), *c.error);
    } else {
      EXPECT_TRUE(taken) << taken.error().one_line();
    }
  }
}

TEST(HeartbeatTest, OneGetWhoseFailureHidesTheSecret) {
  const testing::ScriptedHttpServer server;
  asio::io_context io;
  Result<std::unique_ptr<HttpClient>> client = build_http_client(io, 5);
  // Must stop the test here, since the client is dereferenced below.
  ASSERT_TRUE(client) << client.error().one_line();

  const std::string ping = server.url("/status/200/ping-token");
  const Result<void> sent = testing::run_coroutine(io, send_heartbeat(**client, ping));
  EXPECT_TRUE(sent) << sent.error().one_line();
  // The ping is a single GET, with no HEAD tried first.
  EXPECT_EQ(server.hits("/status/200/ping-token"), "HEAD 0 GET 1");

  // Puts secrets in the user-info, the path and the query, on a port where nothing is expected to
  // listen.
  const std::string refused =
      "http://user:pw@127.0.0.1:" + std::to_string(testing::free_port()) + "/ping/s3cret?k=s3cret";
  const Result<void> failed = testing::run_coroutine(io, send_heartbeat(**client, refused));
  ASSERT_FALSE(failed);
  // The port changes from run to run, so the text is matched in two pieces around it.
  EXPECT_THAT(failed.error().one_line(), StartsWith("heartbeat to http://[redacted]@127.0.0.1:"));
  EXPECT_THAT(failed.error().one_line(), HasSubstr("/[redacted] failed: "));
  EXPECT_THAT(failed.error().one_line(), Not(HasSubstr("s3cret")));
  EXPECT_THAT(failed.error().one_line(), Not(HasSubstr("pw")));
}

// A watcher answers with a body ("OK", a page, one that never ends), which
// the ping never needs and does not wait for.
TEST(HeartbeatTest, TakenWhateverBodyTheWatcherAnswersWith) {
  const testing::ScriptedHttpServer server;
  asio::io_context io;
  Result<std::unique_ptr<HttpClient>> client = build_http_client(io, 5);
  ASSERT_TRUE(client) << client.error().one_line();
  // One client sends all three pings, so a body left unread must not spoil the next one.
  for (const std::string path : {"/text/200?OK", "/filler/2048", "/stream"}) {
    const Result<void> sent =
        testing::run_coroutine(io, send_heartbeat(**client, server.url(path)));
    EXPECT_TRUE(sent) << path << ": " << sent.error().one_line();
  }
}

}  // namespace
}  // namespace siteward
