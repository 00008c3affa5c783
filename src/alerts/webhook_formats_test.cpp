/*
 * Pins down the request built for each webhook format: URL, content type, headers and body. Most
 * tests are tables of cases run through webhook_request, all fed by alert_of, which varies only
 * the alert's kind, so a difference between two cases comes from the format or the kind. JSON
 * bodies are parsed before they are compared, so the order of members doesn't matter there, while
 * form bodies and header lists must match exactly, order included. The last tests check clipping,
 * first through the formats and then on its own.
 */
#include "alerts/webhook_formats.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <vector>

namespace siteward {
namespace {

using Json = nlohmann::json;
using Lines = std::vector<std::string>;

const UtcTime kDetected{std::chrono::seconds(1'740'816'942)};  // 2025-03-01T08:15:42Z

// The URL holds "&", "<" and ">" so that a format that escapes them differs visibly from one that
// doesn't. The subject stays "Shop down" for every kind, which shows that priorities and tags
// follow the kind and not the wording. The target went down five minutes before detection, at
// 08:10:42Z.
AlertPayload alert_of(std::string kind) {
  return AlertPayload{std::move(kind),
                      "https://shop.example/?a=1&b=<2>",
                      "Shop",
                      "Shop down",
                      "The shop stopped.\n\nURL: https://shop.example/\n",
                      "HEAD returned HTTP 503",
                      kDetected,
                      kDetected - std::chrono::minutes(5)};
}

// An alert without the optional detail and down_since, for checking that formats leave these parts
// out instead of sending them empty.
AlertPayload notice() {
  AlertPayload alert = alert_of("certificate");
  alert.subject = "Certificate of shop.example expires in 9 days";
  alert.detail.reset();
  alert.down_since.reset();
  return alert;
}

// The unescaped summary of alert_of: subject, URL, then the detail in parentheses.
const std::string kLine = "Shop down: https://shop.example/?a=1&b=<2> (HEAD returned HTTP 503)";

// Writes out the whole Teams message, envelope included, apart from the code under test. `facts`
// must be a JSON array, in the order in which the card shows them.
Json adaptive_card(const std::string& title, const Json& facts) {
  return {{"type", "message"},
          {"attachments",
           {{{"contentType", "application/vnd.microsoft.card.adaptive"},
             {"content",
              {{"$schema", "http://adaptivecards.io/schemas/adaptive-card.json"},
               {"type", "AdaptiveCard"},
               {"version", "1.2"},
               {"body",
                {{{"type", "TextBlock"},
                  {"text", title},
                  {"size", "Medium"},
                  {"weight", "Bolder"},
                  {"wrap", true}},
                 {{"type", "FactSet"}, {"facts", facts}}}}}}}}}};
}

Json fact(const std::string& title, const std::string& value) {
  return {{"title", title}, {"value", value}};
}

TEST(WebhookFormatsTest, EachJsonFormatSendsItsReceiversDocumentedBody) {
  struct Case {
    WebhookFormat format;
    AlertPayload alert;
    Json expected;
  };
  // Slack's text has its three markup characters escaped, while Discord and Google Chat get the
  // same line as it is. The certificate notice has no detail, so its line ends at the URL and its
  // card has two facts instead of four. Gotify gets priority 8 for down and reminder, and 5 for
  // online.
  const std::vector<Case> cases = {
      {WebhookFormat::slack,
       alert_of("down"),
       {{"text", "Shop down: https://shop.example/?a=1&amp;b=&lt;2&gt; (HEAD returned HTTP 503)"}}},
      {WebhookFormat::discord, alert_of("down"), {{"content", kLine}}},
      {WebhookFormat::googlechat, alert_of("down"), {{"text", kLine}}},
      {WebhookFormat::googlechat,
       notice(),
       {{"text",
         "Certificate of shop.example expires in 9 days: https://shop.example/?a=1&b=<2>"}}},
      {WebhookFormat::teams, alert_of("down"),
       adaptive_card("Shop down", {fact("URL", "https://shop.example/?a=1&b=<2>"),
                                   fact("Detail", "HEAD returned HTTP 503"),
                                   fact("Detected", "2025-03-01T08:15:42Z"),
                                   fact("Down since", "2025-03-01T08:10:42Z")})},
      {WebhookFormat::teams, notice(),
       adaptive_card("Certificate of shop.example expires in 9 days",
                     {fact("URL", "https://shop.example/?a=1&b=<2>"),
                      fact("Detected", "2025-03-01T08:15:42Z")})},
      {WebhookFormat::gotify,
       alert_of("down"),
       {{"title", "Shop down"},
        {"message", "The shop stopped.\n\nURL: https://shop.example/\n"},
        {"priority", 8}}},
      {WebhookFormat::gotify,
       alert_of("reminder"),
       {{"title", "Shop down"},
        {"message", "The shop stopped.\n\nURL: https://shop.example/\n"},
        {"priority", 8}}},
      {WebhookFormat::gotify,
       alert_of("online"),
       {{"title", "Shop down"},
        {"message", "The shop stopped.\n\nURL: https://shop.example/\n"},
        {"priority", 5}}},
  };
  for (const Case& c : cases) {
    // The URL has a query to show that these formats pass it through whole; only Pushover moves it
    // into the body.
    const Result<WebhookRequest> request =
        webhook_request(c.alert, c.format, "https://hooks.example/T1/s3cret?k=v");
    ASSERT_TRUE(request) << request.error().one_line();
    EXPECT_EQ(request->url, "https://hooks.example/T1/s3cret?k=v");
    EXPECT_EQ(request->content_type, "application/json");
    EXPECT_EQ(request->headers, Lines{});
    EXPECT_EQ(Json::parse(request->body), c.expected) << request->body;
  }
}

TEST(WebhookFormatsTest, JsonAndTextStayAsTheyWere) {
  const AlertPayload alert = alert_of("down");
  const Result<WebhookRequest> json = webhook_request(alert, WebhookFormat::json, "http://h/x");
  const Result<WebhookRequest> text = webhook_request(alert, WebhookFormat::text, "http://h/x");
  ASSERT_TRUE(json && text);
  EXPECT_EQ(json->url, "http://h/x");
  EXPECT_EQ(json->content_type, "application/json");
  // The body must be exactly what webhook_json returns, compared as a string and not as parsed
  // JSON.
  EXPECT_EQ(json->body, webhook_json(alert));
  EXPECT_EQ(text->content_type, "text/plain; charset=utf-8");
  EXPECT_EQ(text->headers, Lines{"Title: Shop down"});
  EXPECT_EQ(text->body, alert.text);
}

TEST(WebhookFormatsTest, NtfyMarksDownAndBackUp) {
  // A reminder is marked like the first down alert. A certificate notice is neither down nor back
  // up, so it carries the title header alone.
  const std::vector<std::pair<std::string, Lines>> cases = {
      {"down", {"Title: Shop down", "Priority: high", "Tags: rotating_light"}},
      {"reminder", {"Title: Shop down", "Priority: high", "Tags: rotating_light"}},
      {"online", {"Title: Shop down", "Priority: default", "Tags: white_check_mark"}},
      {"certificate", {"Title: Shop down"}},
  };
  for (const auto& [kind, headers] : cases) {
    const Result<WebhookRequest> request =
        webhook_request(alert_of(kind), WebhookFormat::ntfy, "https://ntfy.example/alerts");
    ASSERT_TRUE(request);
    EXPECT_EQ(request->url, "https://ntfy.example/alerts");
    EXPECT_EQ(request->content_type, "text/plain; charset=utf-8");
    EXPECT_EQ(request->headers, headers) << kind;
    EXPECT_EQ(request->body, alert_of(kind).text);
  }
}

TEST(WebhookFormatsTest, PushoverTakesTheQueryIntoTheFormBody) {
  struct Case {
    std::string kind, url, posted_to, body;
  };
  // The encoded title and message shared by all cases: a space becomes %20, not "+", and a line
  // feed %0A.
  const std::string fields =
      "title=Shop%20down&message=The%20shop%20stopped.%0A%0AURL%3A%20https%3A%2F%2Fshop.example%2F%"
      "0A";
  // The query opens the body in its own order, and siteward's fields follow. In the second case
  // the fragment "#x" reaches neither the URL nor the body.
  const std::vector<Case> cases = {
      {"down", "https://api.example/1/messages.json?token=app&user=me",
       "https://api.example/1/messages.json",
       "token=app&user=me&" + fields + "&priority=1&timestamp=1740816942"},
      {"online", "https://api.example/1/messages.json?user=me&token=app#x",
       "https://api.example/1/messages.json",
       "user=me&token=app&" + fields + "&priority=0&timestamp=1740816942"},
      // The query's own fields win, still encoded as written.
      {"down", "https://api.example/m?token=a%2Bb&user=me&priority=-1&sound=siren",
       "https://api.example/m",
       "token=a%2Bb&user=me&priority=-1&sound=siren&" + fields + "&timestamp=1740816942"},
  };
  for (const Case& c : cases) {
    const Result<WebhookRequest> request =
        webhook_request(alert_of(c.kind), WebhookFormat::pushover, c.url);
    ASSERT_TRUE(request) << c.url;
    EXPECT_EQ(request->url, c.posted_to);
    EXPECT_EQ(request->content_type, "application/x-www-form-urlencoded");
    EXPECT_EQ(request->headers, Lines{});
    EXPECT_EQ(request->body, c.body) << c.url;
  }
}

TEST(WebhookFormatsTest, PushoverWithoutTokenOrUserIsRefusedWithoutQuotingTheUrl) {
  // In turn: no query at all, no user, a token that is present but empty, and both names in the
  // fragment, which is not part of the query.
  for (const char* url :
       {"https://api.example/1/messages.json", "https://a.example/m?token=s3cret",
        "https://a.example/m?user=s3cret&token=", "https://a.example/m#token=x&user=y"}) {
    const Result<WebhookRequest> request =
        webhook_request(alert_of("down"), WebhookFormat::pushover, url);
    ASSERT_FALSE(request) << url;
    // The message is compared whole, so a token or user from the URL can't slip into it.
    EXPECT_EQ(request.error().one_line(),
              "a pushover webhook URL needs token= and user= in its query");
  }
}

TEST(WebhookFormatsTest, LongTextsAreClippedToTheReceiversLimits) {
  AlertPayload alert = alert_of("down");
  alert.detail = std::string(3000, 'x');
  // This is 1,025 characters, one more than Pushover's limit of 1,024, so the two last ones give
  // way to a single ellipsis.
  alert.text = std::string(1023, 'y') + "\u00e9\u00e9";
  const Result<WebhookRequest> discord =
      webhook_request(alert, WebhookFormat::discord, "http://h/x");
  const Result<WebhookRequest> pushover =
      webhook_request(alert, WebhookFormat::pushover, "http://h/x?token=t&user=u");
  ASSERT_TRUE(discord && pushover);
  const std::string content = Json::parse(discord->body)["content"];
  EXPECT_EQ(content, clipped(summary_line(alert), 2000));
  // The "xx" before the ellipsis shows that the cut fell inside the long detail.
  EXPECT_TRUE(content.ends_with("xx\u2026"));
  // %E2%80%A6 is the ellipsis in UTF-8, form-encoded. The "&" after it proves that the message
  // ends there.
  EXPECT_NE(pushover->body.find("&message=" + std::string(1023, 'y') + "%E2%80%A6&"),
            std::string::npos);
}

TEST(WebhookFormatsTest, ClippedCountsCharactersNotBytes) {
  const std::vector<std::tuple<std::string, std::size_t, std::string>> cases = {
      {"abc", 3, "abc"},
      {"abcd", 3, "ab\u2026"},
      {"\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u00e9"},
      {"\u00e9\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u2026"},
      {"a\xff"
       "bc",
       3, "a\xff\u2026"},
      {"", 1, ""},
  };
  for (const auto& [text, limit, expected] : cases) {
    EXPECT_EQ(clipped(text, limit), expected) << text;
  }
}

}  // namespace
}  // namespace siteward
