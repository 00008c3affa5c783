#include "common/redact_url.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace siteward {
namespace {

TEST(RedactUrlTest, KeepsSchemeHostAndPortOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://hc.example/", "https://hc.example/"},
      {"https://hc.example", "https://hc.example"},
      {"http://127.0.0.1:8080/ping/5f1c-uuid", "http://127.0.0.1:8080/[redacted]"},
      {"https://hc.example/ping?token=s3cret", "https://hc.example/[redacted]"},
      {"https://hc.example?token=s3cret", "https://hc.example?[redacted]"},
      {"https://hc.example#frag", "https://hc.example#[redacted]"},
      {"https://alice:pa55@hc.example/", "https://[redacted]@hc.example/"},
      {"https://alice@[::1]:8443/x", "https://[redacted]@[::1]:8443/[redacted]"},
      // The user-info ends at the authority's last "@"; an "@" after it is
      // the path's or the query's.
      {"https://a:p@b@hc.example/u/@me?mail=x@y", "https://[redacted]@hc.example/[redacted]"},
      {"https://hc.example/?to=ops@example.com", "https://hc.example/[redacted]"},
      {"https://:@h/", "https://[redacted]@h/"},
      {"hc.example/ping?token=s3cret", "[redacted]"},
      {"", "[redacted]"},
  };
  for (const auto& [url, expected] : cases) {
    EXPECT_EQ(redact_url(url), expected) << url;
  }
}

}  // namespace
}  // namespace siteward
