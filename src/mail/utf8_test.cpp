/*
 * Runs one table of good and broken texts through both the check and the repair.
 */
#include "mail/utf8.h"

#include <gtest/gtest.h>

namespace siteward {
namespace {

TEST(Utf8Test, ValidatesAndRepairs) {
  struct Case {
    const char* text;
    bool valid;
    const char* repaired;
  } cases[] = {
      {"plain", true, "plain"},
      {"\xC3\xBC \xE2\x82\xAC \xF0\x9F\x98\x80", true, "\xC3\xBC \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       false,
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong "/"
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xE2\x82", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},  // cut short
  };
  // Valid texts must come back unchanged. Broken ones get one U+FFFD per rejected byte, so the
  // three-byte surrogate yields three and the cut-off "\xE2\x82" yields two.
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
    EXPECT_EQ(to_valid_utf8(c.text), c.repaired) << c.text;
  }
}

}  // namespace
}  // namespace siteward
