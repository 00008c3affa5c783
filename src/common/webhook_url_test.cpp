/*
 * Checks with literal URLs and text lines what of a webhook URL may still be shown. One table goes
 * through redact_secret_url alone; the other URLs go through secret_url_parts, whose result
 * hide_secrets then applies to a line such as a request log holds. The last test gives
 * hide_secrets its secrets by hand, so it depends on no URL parsing.
 */
#include "common/webhook_url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace siteward {
namespace {

TEST(WebhookUrlTest, RedactsWhatMayBeASecret) {
  struct Case {
    std::string_view url;
    std::string_view shown;
  };
  // A word is kept only before the last segment: "webhooks" stays, "mytopic" goes, and
  // "averyverylongword" goes because its 17 letters exceed 12. With both query and fragment, one
  // mark after "?" stands for the two.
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
  // The user name "u" is too short for add_secret, which wants two characters; as a secret it
  // would also hide the "u" of "user".
  const std::string url = "https://u:pw@h.example.com/hooks/T1/tok?key=abc";
  const std::vector<std::string> secrets = secret_url_parts(url);
  const std::string line =
      "> POST /hooks/T1/tok?key=abc HTTP/1.1; path /hooks/T1/tok; key=abc; user u:pw";
  EXPECT_EQ(hide_secrets(line, secrets),
            "> POST [redacted] HTTP/1.1; path [redacted]; [redacted]; user [redacted]");
  EXPECT_EQ(hide_secrets("nothing to hide", secrets), "nothing to hide");
}

// curl sends and quotes a URL otherwise than it is written; each of those
// forms of its secrets is hidden too.
TEST(WebhookUrlTest, HidesTheSecretsAsCurlSendsThem) {
  struct Case {
    std::string url;
    std::string line;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"https://h/hook/tok?token=s3cret#room", "> POST /hook/tok?token=s3cret HTTP/1.1",
       "> POST [redacted] HTTP/1.1"},
      {"https://h/hook/tok?token=s3cret#room",
       "Issue another request to this URL: "
       "'https://h/hook/tok?token=s3cret#room'",
       "Issue another request to this URL: 'https://h[redacted]'"},
      {"https://h/hooks/../T01/tok", "> POST /T01/tok HTTP/1.1", "> POST [redacted] HTTP/1.1"},
      {"https://h/a/./b/../../c/tok?k", "> POST /c/tok?k HTTP/1.1", "> POST [redacted] HTTP/1.1"},
      {"https://h/caf\xc3\xa9/tok", "> POST /caf%c3%a9/tok HTTP/1.1", "> POST [redacted] HTTP/1.1"},
      {"https://h?key=1", "> POST /?key=1 HTTP/1.1", "> POST /[redacted] HTTP/1.1"},
      {"https://h#frag", "GET / and #frag", "GET / and [redacted]"},
      {"https://b%6Ft:pw@h/x", "logged in as bot with b%6Ft:pw",
       "logged in as [redacted] with "
       "[redacted]"},
      {"https://h/path/red", "the red fox at /path/red", "the red fox at [redacted]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hide_secrets(c.line, secret_url_parts(c.url)), c.expected) << c.url;
  }
}

TEST(WebhookUrlTest, HidesOverlappingSecretsAsOneAndNeverInsideTheMark) {
  // The secrets mark bytes 2-4 and 3-5, a single run.
  EXPECT_EQ(hide_secrets("x abcd y", {"abc", "bcd"}), "x [redacted] y");
  EXPECT_EQ(hide_secrets("a/b?c d", {"a/b", "?c"}), "[redacted] d");
  // "red" and "act" occur only in the mark itself, which is never searched.
  EXPECT_EQ(hide_secrets("one secret", {"secret", "red", "act"}), "one [redacted]");
  EXPECT_EQ(hide_secrets("", {"x"}), "");
}

}  // namespace
}  // namespace siteward
