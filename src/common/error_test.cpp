/*
 * Checks how an error chain is printed, on one line and as a report, and that Result tells a value
 * from an error. The chains come from a helper that wraps messages the way layers of the program
 * do.
 */
#include "common/error.h"

#include <gtest/gtest.h>

#include <vector>

namespace siteward {
namespace {

// Takes the messages outermost first but builds from the last, since context() puts each new
// message in front: {"a", "b", "c"} starts as "c", then becomes "b: c", then "a: b: c". The list
// must not be empty, because its last element is read unconditionally.
Error chain(std::initializer_list<const char*> messages) {
  auto it = std::rbegin(messages);
  Error e(*it);
  for (++it; it != std::rend(messages); ++it) {
    e = std::move(e).context(*it);
  }
  return e;
}

TEST(ErrorTest, OneLineJoinsTheChain) {
  EXPECT_EQ(chain({"a"}).one_line(), "a");
  EXPECT_EQ(chain({"a", "b", "c"}).one_line(), "a: b: c");
}

TEST(ErrorTest, ReportShapes) {
  struct Case {
    Error error;
    const char* report;
  };
  // A single cause is unnumbered; from two on they count from 0, and further lines of a cause
  // align at column 7, the width of "    0: ". The literal is split after \x9b because a hex
  // escape would also swallow the "2" that follows.
  const std::vector<Case> cases = {
      {chain({"top"}), "Error: top\n"},
      {chain({"top", "cause"}), "Error: top\n\nCaused by:\n    cause\n"},
      {chain({"top", "first", "second"}),
       "Error: top\n\nCaused by:\n    0: first\n    1: second\n"},
      {chain({"top", "line1\nline2"}), "Error: top\n\nCaused by:\n    line1\n    line2\n"},
      {chain({"top", "a\nb", "c"}), "Error: top\n\nCaused by:\n    0: a\n       b\n    1: c\n"},
      // Text from outside cannot reach the terminal raw: ESC, CSI (U+009B),
      // a right-to-left override (U+202E) and a carriage return.
      {chain({"bad \x1b[31mred",
              "url \xc2\x9b"
              "2J\xe2\x80\xae"
              "gpj.exe\r"}),
       "Error: bad ?[31mred\n\nCaused by:\n    url ?2J?gpj.exe?\n"},
      {chain({"tab\tkept"}), "Error: tab\tkept\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.report(), c.report) << c.error.one_line();
  }
}

// Relies on the implicit constructors, which let a function return a plain value or an Error. A
// default Result<void> means success.
TEST(ErrorTest, ResultCarriesValueOrError) {
  Result<int> good = 3;
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, 3);
  Result<int> bad = Error("nope");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "nope");
  Result<void> done;
  EXPECT_TRUE(done);
}

}  // namespace
}  // namespace siteward
