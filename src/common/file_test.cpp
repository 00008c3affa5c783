#include "common/file.h"

#include <gtest/gtest.h>

#include <string>

#include "support/temp_dir.h"

namespace siteward {
namespace {

TEST(ReadFileTest, ReadsEveryByte) {
  const testing::TempDir dir;
  // Longer than one read, with a NUL and bytes that are not text.
  std::string content(200000, 'x');
  content[7] = '\0';
  content[150000] = '\xFF';
  const Result<std::string> read = read_file(dir.write("data", content));
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, content);
  EXPECT_EQ(read_file(dir.write("empty", "")).value(), "");
}

TEST(ReadFileTest, ErrorIsTheSystemsText) {
  const testing::TempDir dir;
  const Result<std::string> missing = read_file(dir.path() / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().one_line(), "No such file or directory");
  const Result<std::string> directory = read_file(dir.path());
  ASSERT_FALSE(directory.ok());
  EXPECT_EQ(directory.error().one_line(), "Is a directory");
}

}  // namespace
}  // namespace siteward
