/*
 * Checks the positions, repeated names and depth limit of the JSON tree. Positions are byte
 * counts, so the tests cut the text at a recorded position and compare the prefix with what should
 * have been read by then.
 */
#include "state/json_tree.h"

#include <gtest/gtest.h>

namespace siteward::json_tree {
namespace {

TEST(JsonTreeTest, KeepsRepeatedNamesAndWhereTokensEnded) {
  const std::string text = "{\"a\": 1,\n \"a\": [true, \"x\"]}";
  const auto tree = parse(text);
  ASSERT_TRUE(tree) << tree.error().one_line();
  ASSERT_EQ(tree->members.size(), 2U);
  EXPECT_EQ(tree->members[0].name, "a");
  // The parser had to read the comma to know that the number was over; the position must still
  // stop after the 1.
  EXPECT_EQ(text.substr(0, tree->members[0].value.at), "{\"a\": 1");
  EXPECT_EQ(tree->members[0].value.text, "1");
  EXPECT_EQ(text.substr(0, tree->members[1].name_end), "{\"a\": 1,\n \"a\"");
  const Node& array = tree->members[1].value;
  ASSERT_EQ(array.elements.size(), 2U);
  EXPECT_EQ(text.substr(0, array.at), "{\"a\": 1,\n \"a\": [");
  EXPECT_EQ(text.substr(0, array.end), text.substr(0, text.size() - 1));
  EXPECT_EQ(tree->end, text.size());
}

TEST(JsonTreeTest, NumberAtTheEndOfTheText) {
  const auto tree = parse("12");
  ASSERT_TRUE(tree) << tree.error().one_line();
  EXPECT_EQ(tree->kind, Node::Kind::integer);
  // No byte follows this number, so nothing is taken off the count.
  EXPECT_EQ(tree->at, 2U);
}

TEST(JsonTreeTest, DeepNestingIsReadWithoutKeepingIt) {
  const std::size_t depth = 100'000;
  // That is depth + 1 nested arrays, far beyond kStoredDepth.
  const std::string text = "[" + std::string(depth, '[') + std::string(depth, ']') + "]";
  const auto tree = parse(text);
  ASSERT_TRUE(tree) << tree.error().one_line();
  const Node* n = &*tree;
  std::size_t kept = 1;
  for (; !n->elements.empty(); n = &n->elements.front()) {
    ++kept;
  }
  // The root counts as the first kept level, and the fifth is kept with no elements.
  EXPECT_EQ(kept, kStoredDepth);
}

TEST(JsonTreeTest, PositionsCountLikeTheLibrary) {
  EXPECT_EQ(position_suffix("ab\ncd", 4), " at line 2 column 1");
  EXPECT_EQ(position_suffix("ab\n", 3), " at line 2 column 0");
  // Only the text is clamped to its size, not the count, so a position one past the end of an
  // empty text gives column 1.
  EXPECT_EQ(position_suffix("", 1), " at line 1 column 1");
}

}  // namespace
}  // namespace siteward::json_tree
