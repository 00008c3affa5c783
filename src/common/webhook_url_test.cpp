#include "common/webhook_url.h"

#include <gtest/gtest.h>

#include <vector>

namespace siteward {
namespace {

TEST(WebhookUrlTest, RedactsWhatMayBeASecret) {
  struct Case {
    std::string_view url;
    std::string_view shown;
  };
  const std::vector<Case> cases = {
      {"https://hooks.example.com/services/T0123/B0456/XyZsecret",
       "https://hooks.example.com/services/[redacted]/[redacted]/[redacted]"},
      {"https://chat.example.com/api/webhooks/1234/abcDEF",
       "https://chat.example.com/api/webhooks/[redacted]/[redacted]"},
      {"https://push.example.com/mytopic", "https://push.example.com/[redacted]"},
      {"https://user:pw@push.example.com:8443/alerts?auth=tk#frag",
       "https://[redacted]@push.example.com:8443/[redacted]?[redacted]"},
      {"http://127.0.0.1:9000/", "http://127.0.0.1:9000/"},
      {"http://127.0.0.1:9000", "http://127.0.0.1:9000"},
      {"http://127.0.0.1:9000?key=1", "http://127.0.0.1:9000?[redacted]"},
      {"http://h/averyverylongword/x", "http://h/[redacted]/[redacted]"},
      {"no scheme at all", "[redacted]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redact_secret_url(c.url), c.shown) << c.url;
  }
}

TEST(WebhookUrlTest, HidesEveryPartAnotherTextMayQuote) {
  const std::string url = "https://u:pw@h.example.com/hooks/T1/tok?key=abc";
  const std::vector<std::string> secrets = secret_url_parts(url);
  const std::string line =
      "> POST /hooks/T1/tok?key=abc HTTP/1.1; path /hooks/T1/tok; key=abc; user u:pw";
  EXPECT_EQ(hide_secrets(line, secrets),
            "> POST [redacted] HTTP/1.1; path [redacted]; [redacted]; user [redacted]");
  EXPECT_EQ(hide_secrets("nothing to hide", secrets), "nothing to hide");
}

}  // namespace
}  // namespace siteward
