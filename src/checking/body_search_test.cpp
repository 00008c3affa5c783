/*
 * Feeds bodies cut into pieces to a BodySearch and checks two results per case: the verdict, and
 * how many pieces it took before take() returned false. The count matters as much as the verdict,
 * because it shows that the search stops once nothing further can change the result and reads on
 * while something still can. One table holds the cases and one loop runs them, each with its own
 * check and search, so no state passes from one case to the next.
 */
#include "checking/body_search.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace siteward {
namespace {

struct Case {
  std::string label;
  std::optional<std::string> expect;
  std::optional<std::string> expect_not;
  std::vector<std::string> pieces;
  std::size_t limit;
  std::string verdict;       // "pass" or the failure
  // Includes the piece on which take() returned false; where it never did, this is simply the
  // number of pieces given, so 0 for an empty body.
  std::size_t pieces_taken;  // before the search wanted no more
};

// With a limit of 12, "0123456789" leaves room for only "We" of the next piece, so the failure
// names the limit; "01234" and "Welcome" make exactly 12 bytes and pass. A body that ends at byte
// 12 fails without naming the limit, since nothing followed it.
TEST(BodySearchTest, Cases) {
  const std::vector<Case> cases = {
      {"found in one piece", "Welcome", std::nullopt, {"<p>Welcome</p>", "rest"}, 64, "pass", 1},
      {"split across two pieces",
       "Welcome",
       std::nullopt,
       {"<p>Wel", "come</p>", "x"},
       64,
       "pass",
       2},
      {"split across three pieces", "Welcome", std::nullopt, {"We", "lc", "ome"}, 64, "pass", 3},
      {"one byte a piece", "abc", std::nullopt, {"x", "a", "b", "c", "y"}, 64, "pass", 4},
      {"case matters", "Welcome", std::nullopt, {"welcome"}, 64, "expected text not found", 1},
      {"not found", "Welcome", std::nullopt, {"Error", " page"}, 64, "expected text not found", 2},
      {"no body", "Welcome", std::nullopt, {}, 64, "expected text not found", 0},
      {"beyond the limit",
       "Welcome",
       std::nullopt,
       {"0123456789", "Welcome"},
       12,
       "expected text not found within the first 12 bytes",
       2},
      {"straddling the limit",
       "Welcome",
       std::nullopt,
       {"0123456789W", "elcome"},
       12,
       "expected text not found within the first 12 bytes",
       2},
      {"ending exactly at the limit", "Welcome", std::nullopt, {"01234", "Welcome"}, 12, "pass", 2},
      {"a body of exactly the limit is whole",
       "Welcome",
       std::nullopt,
       {"0123456789ab"},
       12,
       "expected text not found",
       1},
      {"a 1 MiB limit",
       "Welcome",
       std::nullopt,
       {std::string(kBodyLimit, 'x'), "Welcome"},
       kBodyLimit,
       "expected text not found within the first 1 MiB",
       2},
      {"unexpected text",
       std::nullopt,
       "Maintenance",
       {"Down for Mainte", "nance"},
       64,
       "unexpected text found",
       2},
      {"no unexpected text: reads to the end",
       std::nullopt,
       "Maintenance",
       {"a", "b", "c"},
       64,
       "pass",
       3},
      {"unexpected text only beyond the limit",
       std::nullopt,
       "Maintenance",
       {"0123456789", "Maintenance"},
       12,
       "pass",
       2},
      {"both, expected found first", "Shop", "Error", {"Shop", " is", " open"}, 64, "pass", 3},
      {"both, unexpected found",
       "Shop",
       "Error",
       {"Shop", " Error"},
       64,
       "unexpected text found",
       2},
      {"both, unexpected found before the expected",
       "Shop",
       "Error",
       {"Error", "Shop"},
       64,
       "unexpected text found",
       1},
      {"texts of different lengths split",
       "ab",
       "0123456789",
       {"01234", "5678", "9ab"},
       64,
       "unexpected text found",
       3},
  };
  for (const Case& c : cases) {
    // The search holds a reference to its check, so the check must be a named object that outlives
    // it.
    const ResponseCheck check{{}, c.expect, c.expect_not};
    BodySearch search(check, c.limit);
    std::size_t taken = 0;
    for (const std::string& piece : c.pieces) {
      ++taken;
      if (!search.take(piece)) {
        break;
      }
    }
    // failure() is empty on a pass, so the word pass stands in for it and one column covers both
    // outcomes.
    EXPECT_EQ(search.failure().value_or("pass"), c.verdict) << c.label;
    EXPECT_EQ(taken, c.pieces_taken) << c.label;
  }
}

}  // namespace
}  // namespace siteward
