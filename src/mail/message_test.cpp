/*
 * Checks finished mails from build_message, partly by comparing raw header text and partly by
 * having testing::inspect_mail parse the message into JSON, so that encoded subjects and bodies
 * are compared after decoding. The content() helper supplies a message with a fixed date, sender
 * and recipient, and tests change the fields they are about. Message-ID and MIME boundary are
 * random for each build, so comparisons mask them, match a pattern or stop before them.
 * format_alert_text is compared as a whole string, since it has no random part.
 */
#include "mail/message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "support/smtp_test_server.h"

namespace siteward {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Without a name the sender is written as a bare address, so From takes the branch of add_mailbox
// that neither quotes nor encodes.
MessageContent content(std::string subject, std::string text,
                       std::optional<std::string> name = std::nullopt) {
  // 2025-03-01T08:15:42Z, a Saturday.
  const UtcTime date = std::chrono::sys_days(std::chrono::year(2025) / 3 / 1) +
                       std::chrono::hours(8) + std::chrono::minutes(15) + std::chrono::seconds(42);
  return MessageContent{{std::move(name), "alerts@example.com"},
                        {{std::nullopt, "ops@example.com"}},
                        std::move(subject),
                        std::move(text),
                        date};
}

// The mail's text with the random part of its Message-ID written as "ID"
// (its form is checked on its own below).
std::string with_fixed_id(std::string data) {
  const std::string_view start = "Message-ID: <";
  const std::size_t at = data.find(start);
  // The search starts at the header, and the hex id holds no '@', so the first hit is the one
  // before the domain. A missing header carries npos through to the check below, and the data
  // comes back unchanged.
  const std::size_t end = at == std::string::npos ? at : data.find('@', at);
  if (end != std::string::npos) {
    data.replace(at + start.size(), end - at - start.size(), "ID");
  }
  return data;
}

// The first empty line ends the headers. The result lacks the CRLF of the last header, and is the
// whole mail if there is no empty line.
std::string headers_of(const OutgoingMail& mail) {
  return mail.data.substr(0, mail.data.find("\r\n\r\n"));
}

TEST(MessageTest, HeadersInOrder) {
  auto mail = build_message(content("Site down", "text\n", "Site Watch"));
  ASSERT_TRUE(mail.ok());
  // The expected prefix stops after the multipart type because the folded next line holds the
  // random boundary.
  EXPECT_THAT(with_fixed_id(mail->data),
              ::testing::StartsWith("Date: Sat, 01 Mar 2025 08:15:42 +0000\r\n"
                                    "Message-ID: <ID@example.com>\r\n"
                                    "From: \"Site Watch\" <alerts@example.com>\r\n"
                                    "To: ops@example.com\r\n"
                                    "Subject: Site down\r\n"
                                    "MIME-Version: 1.0\r\n"
                                    "Content-Type: multipart/alternative;\r\n"));
  EXPECT_EQ(mail->envelope_sender, "alerts@example.com");
  EXPECT_EQ(mail->envelope_recipients, std::vector<std::string>{"ops@example.com"});
}

// 128 random bits in hex at the sender's domain, a new one for every mail.
TEST(MessageTest, EveryMessageHasItsOwnMessageIdAtTheSendersDomain) {
  struct Case {
    std::string sender;
    std::string domain;
  };
  // The quoted local part holds an '@' of its own, so the domain must be taken after the last one.
  // The address literal must keep its brackets.
  const std::vector<Case> cases = {
      {"alerts@example.com", "example.com"},
      {"\"odd@local\"@mail.example.org", "mail.example.org"},
      {"alerts@[127.0.0.1]", "[127.0.0.1]"},
  };
  for (const Case& c : cases) {
    MessageContent message = content("s", "t\n");
    message.from.address = c.sender;
    std::set<std::string> ids;
    for (int i = 0; i < 20; ++i) {
      auto mail = build_message(message);
      ASSERT_TRUE(mail.ok());
      const nlohmann::json parsed = testing::inspect_mail(mail->data);
      // The parsed value is const, and reading a missing key of a const JSON object is undefined.
      // This assertion therefore has to come before the header lookups; its own message reads
      // "error" only on failure, when the key exists.
      ASSERT_FALSE(parsed.contains("error")) << c.sender << ": " << parsed["error"];
      const std::string id = parsed["headers"]["Message-ID"];
      const std::string suffix = "@" + c.domain + ">";
      ASSERT_THAT(id, ::testing::EndsWith(suffix)) << c.sender;
      EXPECT_THAT(id.substr(0, id.size() - suffix.size()),
                  ::testing::MatchesRegex("<[0-9a-f]{32}"));
      ids.insert(id);
    }
    // A set drops duplicates, so 20 entries mean that no id came up twice.
    EXPECT_EQ(ids.size(), 20U) << c.sender;
  }
}

TEST(MessageTest, ChoosesTheTransferEncodingForTheText) {
  struct Case {
    std::string text;
    const char* encoding;
  };
  // Base64 is chosen once three times the escaped bytes exceed the CRLF text's length. The German
  // line has 6 such bytes in 19, and 18 is not above 19, so it stays quoted-printable; the
  // Japanese one has 15 in 17, and 45 is. The German literal is split because the hex escape would
  // otherwise take in the following "e".
  const std::vector<Case> cases = {
      {"plain ASCII\nlines\n", "7bit"},
      {"Gr\xC3\xBC\xC3\x9F"
       "e aus K\xC3\xB6ln\n",
       "quoted-printable"},
      {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE6\x96\x87\n", "base64"},
      {std::string(1200, 'x') + "\n", "quoted-printable"},  // past the 998 line limit
      {"a lone\rcarriage return\n", "quoted-printable"},
      {"trailing blank \nend\n", "7bit"},
      {"bad \xFF byte\n", "quoted-printable"},
  };
  for (const Case& c : cases) {
    auto mail = build_message(content("s", c.text));
    ASSERT_TRUE(mail.ok());
    const nlohmann::json parsed = testing::inspect_mail(mail->data);
    ASSERT_FALSE(parsed.contains("error")) << c.text << ": " << parsed["error"];
    EXPECT_EQ(parsed["parts"][0]["encoding"], c.encoding) << c.text;
    EXPECT_EQ(parsed["bare_line_ends"], 0) << c.text;
    EXPECT_LE(parsed["longest_line"].get<int>(), 998) << c.text;
    const std::string expected =
        c.text.find('\xFF') != std::string::npos ? "bad \xEF\xBF\xBD byte\n" : c.text;
    // Python reads a lone CR as a line end of its own; everything else
    // must come back byte for byte.
    if (c.text.find('\r') == std::string::npos) {
      EXPECT_EQ(parsed["parts"][0]["text"], expected) << c.text;
    }
  }
}

// The subject's line break forces encoded words, while control characters in names turn into
// blanks inside a quoted string. "Bcc:" thus still appears within From, which is why the checks
// look for it only right after a line feed.
TEST(MessageTest, NoHeaderCanBeInjected) {
  MessageContent c =
      content("Alert\r\nBcc: victim@example.com", "text\n", "Name\r\nBcc: other@example.com");
  c.to.push_back({"Evil\nCc: x@example.com", "ops2@example.com"});
  auto mail = build_message(c);
  ASSERT_TRUE(mail.ok());
  const std::string headers = headers_of(*mail);
  EXPECT_THAT(headers, Not(HasSubstr("\nBcc")));
  EXPECT_THAT(headers, Not(HasSubstr("\nCc")));
  const nlohmann::json parsed = testing::inspect_mail(mail->data);
  ASSERT_FALSE(parsed.contains("error")) << parsed["error"];
  EXPECT_EQ(parsed["header_names"], nlohmann::json({"Date", "Message-ID", "From", "To", "Subject",
                                                    "MIME-Version", "Content-Type"}));
}

// The std::string count constructor repeats a single char, so multi-byte characters need this
// loop.
std::string repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) {
    out += piece;
  }
  return out;
}

TEST(MessageTest, LongSubjectsFoldAndDecodeBack) {
  struct Case {
    std::string subject;
    std::string decoded;
  };
  // Folding falls before the x run, since 39 + 1 + 40 passes 78, and again before the y run. The
  // double blank yields an empty piece, which is held back and written with the y run, so no
  // folded line consists of blanks alone.
  const std::string plain =
      std::string(30, 'w') + " " + std::string(40, 'x') + "  " + std::string(50, 'y');
  // An encoded word takes up to 42 bytes, so 200 z's need five. In the mixed case the third word
  // holds 18 two-byte characters and one four-byte one, stopping at 40 bytes because another would
  // make 44.
  const std::vector<Case> cases = {
      {plain, plain},
      {std::string(200, 'z'), std::string(200, 'z')},
      {"looks like =?utf-8?B?eA==?= an encoded word",
       "looks like =?utf-8?B?eA==?= an encoded word"},
      // Two-byte and four-byte characters are never split between words.
      {repeated("\xC3\xA9", 60) + repeated("\xF0\x9F\x98\x80", 20),
       repeated("\xC3\xA9", 60) + repeated("\xF0\x9F\x98\x80", 20)},
      // A byte that is no UTF-8 goes out as U+FFFD.
      {std::string(60, '\xC3') + "x", repeated("\xEF\xBF\xBD", 60) + "x"},
  };
  for (const Case& c : cases) {
    auto mail = build_message(content(c.subject, "t\n"));
    ASSERT_TRUE(mail.ok());
    const nlohmann::json parsed = testing::inspect_mail(mail->data);
    ASSERT_FALSE(parsed.contains("error")) << c.subject << ": " << parsed["error"];
    EXPECT_EQ(parsed["headers"]["Subject"], c.decoded);
    EXPECT_LE(parsed["longest_line"].get<int>(), 78) << c.subject;
  }
}

// The recipient check comes first in build_message, so the failure does not depend on random
// bytes.
TEST(MessageTest, NeedsARecipient) {
  MessageContent c = content("s", "t");
  c.to.clear();
  auto mail = build_message(c);
  ASSERT_FALSE(mail.ok());
  EXPECT_EQ(mail.error().one_line(), "no recipients");
}

TEST(MessageTest, AlertTextLayout) {
  EXPECT_EQ(format_alert_text("Body\nmore", "https://x.test/", "X", "2025-03-01T08:15:42+00:00",
                              "HEAD failed"),
            "Body\nmore\n\nURL: https://x.test/\nMonitor target: X\n"
            "Detected: 2025-03-01T08:15:42+00:00\nReason: HEAD failed\n");
  // Passing the last argument adds one line between Detected and Reason; left at its empty
  // default, as above, it leaves no gap.
  EXPECT_EQ(format_alert_text("Body", "https://x.test/", "X", "2025-03-01T08:15:42+00:00",
                              "HEAD failed", "2025-03-01T06:10:00+00:00 (2 h 5 min)"),
            "Body\n\nURL: https://x.test/\nMonitor target: X\n"
            "Detected: 2025-03-01T08:15:42+00:00\n"
            "Down since: 2025-03-01T06:10:00+00:00 (2 h 5 min)\nReason: HEAD failed\n");
}

}  // namespace
}  // namespace siteward
