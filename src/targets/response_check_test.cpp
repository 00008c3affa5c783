#include "targets/response_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace siteward {
namespace {

// The list as read back, or "error: ..." with the reason.
std::string read_back(std::string_view text) {
  auto statuses = parse_status_list(text);
  return statuses ? status_list_text(*statuses) : "error: " + statuses.error().one_line();
}

TEST(StatusListTest, Cases) {
  struct Case {
    std::string_view text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"200", "200"},
      {"200-299, 401", "200-299, 401"},
      {"200-299,401", "200-299, 401"},
      {" 200 - 299 ,\u00A0401 ", "200-299, 401"},
      {"500-500", "500"},
      {"100-599", "100-599"},
      {"401, 200-204, 401", "401, 200-204, 401"},
      {"", "error: an empty item: write statuses and ranges between commas, such as 200-299, 401"},
      {"200,,401",
       "error: an empty item: write statuses and ranges between commas, such as 200-299, 401"},
      {"200,",
       "error: an empty item: write statuses and ranges between commas, such as 200-299, 401"},
      {"2xx", "error: '2xx' is not a status from 100 to 599"},
      {"99", "error: '99' is not a status from 100 to 599"},
      {"600", "error: '600' is not a status from 100 to 599"},
      {"0200", "error: '0200' is not a status from 100 to 599"},
      {"+200", "error: '+200' is not a status from 100 to 599"},
      {"200 401", "error: '200 401' is not a status from 100 to 599"},
      {"200-", "error: '200-' is not a status from 100 to 599"},
      {"-299", "error: '-299' is not a status from 100 to 599"},
      {"200-299-300", "error: '299-300' is not a status from 100 to 599"},
      {"299-200", "error: '299-200' ends before it starts"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_back(c.text), c.expected) << c.text;
  }
}

TEST(ResponseCheckTest, AcceptsAndJudgesRedirects) {
  struct Case {
    std::vector<StatusRange> statuses;
    unsigned status;
    bool accepted;
    bool judged_redirect;
  };
  const std::vector<Case> cases = {
      {{}, 200, true, false},
      {{}, 399, true, false},
      {{}, 301, true, false},
      {{}, 199, false, false},
      {{}, 400, false, false},
      {{{500, 500}}, 500, true, false},
      {{{500, 500}}, 200, false, false},
      {{{200, 299}, {401, 401}}, 401, true, false},
      {{{200, 299}, {401, 401}}, 302, false, false},
      {{{200, 299}, {301, 301}}, 301, true, true},
      {{{200, 399}}, 302, true, true},
  };
  for (const Case& c : cases) {
    const ResponseCheck check{c.statuses, std::nullopt, std::nullopt};
    EXPECT_EQ(check.accepts(c.status), c.accepted)
        << status_list_text(c.statuses) << " " << c.status;
    EXPECT_EQ(check.judges_redirect(c.status), c.judged_redirect)
        << status_list_text(c.statuses) << " " << c.status;
  }
}

TEST(ResponseCheckTest, RecordKeys) {
  struct Case {
    ResponseCheck check;
    std::string key;
  };
  const std::vector<Case> cases = {
      {{}, "https://example.com/"},
      {{{{200, 299}, {401, 401}}, std::nullopt, std::nullopt},
       "https://example.com/ [Status 200-299, 401]"},
      {{{}, "Welcome", std::nullopt}, "https://example.com/ [Expect \"Welcome\"]"},
      {{{}, std::nullopt, "Down"}, "https://example.com/ [Expect not \"Down\"]"},
      {{{{500, 500}}, R"(say "hi" \o/)", "x"},
       R"(https://example.com/ [Status 500; Expect "say \"hi\" \\o/"; Expect not "x"])"},
      // Texts are quoted, so one check cannot pass for another.
      {{{}, R"(a"; Expect not "b)", std::nullopt},
       R"(https://example.com/ [Expect "a\"; Expect not \"b"])"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(record_key("https://example.com/", c.check), c.key);
  }
}

}  // namespace
}  // namespace siteward
