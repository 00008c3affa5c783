/*
 * Runs near_miss_hint over a table of lines, each with the key it may have been meant for, and
 * compares the full hint or its absence.
 */
#include "targets/near_miss.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace siteward {
namespace {

TEST(NearMissTest, HintsAtLinesMeantAsTheMissingKey) {
  struct Case {
    std::string line;
    std::string key;
    std::optional<std::string> hint;
  };
  // "Subjcet" is one swap from its key, where two edits are allowed; "Tp" uses up the single edit
  // a key as short as "To" allows, and "Re" needs two. The sentence ending in "is:" has 28
  // characters before its colon, over the limit of 24. Only one "- " is dropped, so a second blank
  // shows up in the hint.
  const std::vector<Case> cases = {
      {"Subjcet: site down", "Subject", "did you mean 'Subject:' for 'Subjcet:'?"},
      {"- Subjet: site down", "Subject", "did you mean 'Subject:' for 'Subjet:'?"},
      {"- subjectt: site down", "Subject", "did you mean 'Subject:' for 'subjectt:'?"},
      {"Subject : site down", "Subject", "did you mean 'Subject:' for 'Subject :'?"},
      {"* Subject: site down", "Subject", "did you mean 'Subject:' for '* Subject:'?"},
      {"-  Subject: site down", "Subject", "did you mean 'Subject:' for ' Subject:'?"},
      {"Subject:", "Subject", "'Subject:' has no value"},
      {"- TO:", "To", "'TO:' has no value"},
      {"Tp: ops@example.com", "To", "did you mean 'To:' for 'Tp:'?"},
      {"Bdoy:", "Body", "did you mean 'Body:' for 'Bdoy:'?"},
      {"Subj: site down", "Subject", std::nullopt},  // three edits
      {"Re: ops@example.com", "To", std::nullopt},
      {"Note: call the on-call engineer", "Subject", std::nullopt},
      {"The subject of this entry is: the shop", "Subject", std::nullopt},
      {"Subject without a colon", "Subject", std::nullopt},
      {": nothing before", "Subject", std::nullopt},
      {"https://example.com/", "To", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(near_miss_hint(c.line, c.key), c.hint) << c.line;
  }
}

}  // namespace
}  // namespace siteward
