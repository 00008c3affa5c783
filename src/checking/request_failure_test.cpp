#include "checking/request_failure.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

namespace siteward {
namespace {

TEST(JudgeRequestFailure, TellsThisMachinesShortagesFromTheServersDoing) {
  struct Case {
    const char* name;
    FailureFacts facts;
    FailureJudgement expected;
  };
  const std::vector<Case> cases = {
      {"no descriptor for a socket",
       {CURLE_COULDNT_CONNECT, EMFILE, 0, false},
       {"Too many open files", ""}},
      {"no descriptor in the system",
       {CURLE_COULDNT_CONNECT, 0, ENFILE, false},
       {"Too many open files in system", ""}},
      {"no memory for a connect",
       {CURLE_COULDNT_CONNECT, 0, ENOMEM, false},
       {"Cannot allocate memory", ""}},
      {"no buffer for a socket",
       {CURLE_SEND_ERROR, 0, ENOBUFS, false},
       {"No buffer space available", ""}},
      {"an allocation of curl's failed",
       {CURLE_OUT_OF_MEMORY, 0, 0, true},
       {"Cannot allocate memory", ""}},
      {"a head over curl's limit", {CURLE_OUT_OF_MEMORY, 0, 0, false}, {"", kOversizedHead}},
      {"a shortage beside a head over the limit",
       {CURLE_OUT_OF_MEMORY, EMFILE, 0, false},
       {"Too many open files", ""}},
      {"a malformed answer", {CURLE_WEIRD_SERVER_REPLY, 0, 0, false}, {"", ""}},
      {"an answer cut short", {CURLE_RECV_ERROR, 0, ECONNRESET, false}, {"", ""}},
      {"a refused connection", {CURLE_COULDNT_CONNECT, 0, ECONNREFUSED, false}, {"", ""}},
      {"a time-out", {CURLE_OPERATION_TIMEDOUT, 0, 0, false}, {"", ""}},
      {"a failed allocation beside a server's failure",
       {CURLE_WEIRD_SERVER_REPLY, 0, 0, true},
       {"", ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(judge_request_failure(c.facts), c.expected)
        << c.name << ": local \"" << judge_request_failure(c.facts).local << "\", reason \""
        << judge_request_failure(c.facts).reason << "\"";
  }
}

}  // namespace
}  // namespace siteward
