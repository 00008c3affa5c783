/*
 * Drives build_alert through a table of inputs, each paired with the alert, the error or the
 * absence of an alert it must give. One loop joins the body lines, makes the call and checks the
 * outcome in layers: success or failure first, then whether an alert is present, then its fields.
 * Each layer guards the access made by the next.
 */
#include "targets/alert.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace siteward {
namespace {

constexpr std::string_view kUrl = "https://example.com/";

struct AlertCase {
  // Appended to the assertions' failure output, since all rows share one loop and the line number
  // alone would not tell which row failed.
  std::string label;
  std::string_view kind;
  std::optional<std::string> subject;
  std::optional<std::string> to;
  std::vector<std::string> body_lines;
  bool required;
  // Exactly one of these describes the expected result; neither means "no alert".
  std::optional<AlertConfig> alert;
  // The full message text, compared exactly, so rewording a message in build_alert means changing
  // the rows here.
  std::optional<std::string> error;
};

TEST(BuildAlertTest, Cases) {
  // Rows are filled by position, in the order the members of AlertCase are declared. In the row
  // with ", ,", the pieces are empty, blank and empty, so no recipient is left. In the last row
  // the joined body is "\n  first\n  second\n"; trimming takes the outer line feeds and the first
  // line's indentation but keeps the two blanks before "second".
  const std::vector<AlertCase> cases = {
      {"complete down alert",
       "down",
       "Down",
       "ops@example.com",
       {"Body"},
       true,
       AlertConfig{"Down", {"ops@example.com"}, "Body"},
       std::nullopt},
      {"nothing at all, required",
       "down",
       std::nullopt,
       std::nullopt,
       {},
       true,
       std::nullopt,
       "missing Subject field for https://example.com/"},
      {"no subject, not required, other fields set",
       "online",
       std::nullopt,
       "a@example.com",
       {"text"},
       false,
       std::nullopt,
       std::nullopt},
      {"no To",
       "down",
       "S",
       std::nullopt,
       {"b"},
       true,
       std::nullopt,
       "missing To field for down alert on https://example.com/"},
      {"To of two commas with a blank between",
       "down",
       "S",
       ", ,",
       {"b"},
       true,
       std::nullopt,
       "To field must include at least one email address for down alert on "
       "https://example.com/"},
      {"online To of commas only",
       "online",
       "S",
       ",,",
       {},
       false,
       std::nullopt,
       "To field must include at least one email address for online alert on "
       "https://example.com/"},
      {"empty pieces dropped, others trimmed",
       "down",
       "S",
       "a@example.com,,b@example.com , ",
       {"b"},
       true,
       AlertConfig{"S", {"a@example.com", "b@example.com"}, "b"},
       std::nullopt},
      {"semicolon does not separate",
       "down",
       "S",
       "a@example.com; b@example.com",
       {"b"},
       true,
       AlertConfig{"S", {"a@example.com; b@example.com"}, "b"},
       std::nullopt},
      {"duplicates kept, Unicode blanks trimmed",
       "down",
       "S",
       "\u00A0a@example.com\u3000,a@example.com",
       {"b"},
       true,
       AlertConfig{"S", {"a@example.com", "a@example.com"}, "b"},
       std::nullopt},
      {"blank body, down",
       "down",
       "S",
       "a@example.com",
       {"", "  ", "\t"},
       true,
       std::nullopt,
       "missing Body for https://example.com/"},
      {"blank body, online",
       "online",
       "S",
       "a@example.com",
       {"", "  "},
       false,
       AlertConfig{"S", {"a@example.com"}, "https://example.com/ is back online."},
       std::nullopt},
      {"no body lines, online",
       "online",
       "S",
       "a@example.com",
       {},
       false,
       AlertConfig{"S", {"a@example.com"}, "https://example.com/ is back online."},
       std::nullopt},
      {"body trimmed as a whole, inner indentation kept",
       "down",
       "S",
       "a@example.com",
       {"", "  first", "  second", ""},
       true,
       AlertConfig{"S", {"a@example.com"}, "first\n  second"},
       std::nullopt},
  };
  for (const AlertCase& c : cases) {
    // An empty list joins to an empty string, and blank lines join to nothing but whitespace; both
    // must count as a blank body.
    const std::string body = fmt::format("{}", fmt::join(c.body_lines, "\n"));
    // The row is const, so its subject and To are copied into the by-value parameters and stay
    // available for the checks.
    auto result = build_alert(kUrl, c.kind, c.subject, c.to, body, c.required);
    if (c.error) {
      // A failed ASSERT leaves the whole test, so later rows do not run; here that also keeps
      // error() from being read on a success.
      ASSERT_FALSE(result) << c.label;
      EXPECT_EQ(result.error().message(), *c.error) << c.label;
      EXPECT_TRUE(result.error().causes().empty()) << c.label;
      continue;
    }
    ASSERT_TRUE(result) << c.label << ": " << result.error().one_line();
    // A successful result may still hold no alert, so presence is compared before anything is
    // dereferenced.
    ASSERT_EQ(result->has_value(), c.alert.has_value()) << c.label;
    if (c.alert) {
      // Fields are compared one by one so that a failure shows which of them differs.
      EXPECT_EQ((*result)->subject, c.alert->subject) << c.label;
      EXPECT_EQ((*result)->recipients, c.alert->recipients) << c.label;
      EXPECT_EQ((*result)->body, c.alert->body) << c.label;
    }
  }
}

}  // namespace
}  // namespace siteward
