/*
 * Checks status_text from two sides. A table compares whole strings for chosen codes, including
 * ones without a phrase, and a scan then counts how many codes have a phrase. The table catches a
 * changed wording, the count a phrase added or lost elsewhere.
 */
#include "checking/http_status.h"

#include <gtest/gtest.h>

#include <vector>

namespace siteward {
namespace {

TEST(StatusText, UsesTheFixedPhrases) {
  struct Case {
    unsigned code;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {100, "100 Continue"},
      {200, "200 OK"},
      {203, "203 Non Authoritative Information"},
      {304, "304 Not Modified"},
      {308, "308 Permanent Redirect"},
      {405, "405 Method Not Allowed"},
      {413, "413 Payload Too Large"},
      {418, "418 I'm a teapot"},
      {422, "422 Unprocessable Entity"},
      {451, "451 Unavailable For Legal Reasons"},
      {503, "503 Service Unavailable"},
      {511, "511 Network Authentication Required"},
      {306, "306 <unknown status code>"},
      {399, "399 <unknown status code>"},
      {509, "509 <unknown status code>"},
      {599, "599 <unknown status code>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_text(c.code), c.expected) << c.code;
  }
}

TEST(StatusText, KnowsSixtyTwoCodes) {
  int known = 0;
  for (unsigned code = 100; code < 1000; ++code) {
    // A code counts as known when its text lacks the placeholder, so giving one more code a phrase
    // also means raising the 62 below.
    known += status_text(code).find("<unknown status code>") == std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(known, 62);
}

}  // namespace
}  // namespace siteward
