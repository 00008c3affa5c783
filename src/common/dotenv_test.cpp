/*
 * Tests the ".env" reader in two stages. The parse tests run tables of text and expected entries
 * through parse_dotenv with a lookup made from a map, so the process environment plays no part in
 * them. The load tests write real files into a temporary directory, call find_dotenv or
 * load_dotenv on it and then read the process environment. Those variables are shared by the whole
 * test process, so the fixture removes its own names after each test.
 */
#include "common/dotenv.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace siteward {
namespace {

using Entries = std::vector<EnvEntry>;

// The lambda takes the map over by move, so the returned lookup owns its data and stays valid
// after this call. A name that is not in the map gives nullopt, while a name mapped to "" counts
// as set.
EnvLookup fake_environment(std::map<std::string, std::string> variables) {
  return [variables = std::move(variables)](const std::string& name) -> std::optional<std::string> {
    const auto found = variables.find(name);
    return found == variables.end() ? std::nullopt : std::optional(found->second);
  };
}

// Runs with an empty environment, so nothing set on the machine can change a result. The "#" cases
// mark the border of a comment: it needs a blank before it, so "A=value#not-a-comment" and
// "A=#hash" keep the sign while "A= # only a comment" leaves an empty value.
TEST(DotenvParseTest, Syntax) {
  struct Case {
    const char* text;
    Entries expected;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"A=1", {{"A", "1"}}},
      {"A=1\nB=2\n", {{"A", "1"}, {"B", "2"}}},
      {"A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"\n  \n# comment\n   # indented comment\nA=1", {{"A", "1"}}},
      {"export A=1\nexport\tB=2", {{"A", "1"}, {"B", "2"}}},
      {"exportA=1", {{"exportA", "1"}}},
      {"export=1", {{"export", "1"}}},
      {"  A = spaced value  \n", {{"A", "spaced value"}}},
      {"A=", {{"A", ""}}},
      {"A=   ", {{"A", ""}}},
      {"A=value # comment", {{"A", "value"}}},
      {"A=value#not-a-comment", {{"A", "value#not-a-comment"}}},
      {"A= # only a comment", {{"A", ""}}},
      {"A=#hash", {{"A", "#hash"}}},
      {"A=a\"b'c", {{"A", "a\"b'c"}}},
      {"A=x=y", {{"A", "x=y"}}},
      {"A.B_c9=1", {{"A.B_c9", "1"}}},
      {R"(A='literal $B \n # not a comment')", {{"A", R"(literal $B \n # not a comment)"}}},
      {"A='  kept  '  # comment", {{"A", "  kept  "}}},
      {"A='two\nlines'", {{"A", "two\nlines"}}},
      {R"(A="tab\tnl\ncr\rbs\\dq\"sq\'dollar\$")", {{"A", "tab\tnl\ncr\rbs\\dq\"sq'dollar$"}}},
      {"A=\"first\nsecond\"\nB=3", {{"A", "first\nsecond"}, {"B", "3"}}},
      {"A=\"  # kept  \"", {{"A", "  # kept  "}}},
      {"A=\"\"", {{"A", ""}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_dotenv(c.text, fake_environment({})), c.expected) << c.text;
  }
}

// Duplicate keys stay in the result as separate entries, yet "$B" takes the earliest one:
// "B=1\nB=2\nC=$B" gives C the value 1. This agrees with loading, where a variable already set
// wins, so an expanded value matches what the process will see.
TEST(DotenvParseTest, Expansion) {
  // "A" is also assigned by one of the texts below. That case can only yield "from-env" if the
  // environment is asked before the earlier lines.
  const auto environment = fake_environment({{"HOME", "/home/op"}, {"A", "from-env"}});
  struct Case {
    const char* text;
    Entries expected;
  };
  const std::vector<Case> cases = {
      {"P=$HOME/x", {{"P", "/home/op/x"}}},
      {"P=${HOME}x", {{"P", "/home/opx"}}},
      {"P=\"${HOME} and $HOME\"", {{"P", "/home/op and /home/op"}}},
      {"B=1\nC=$B$B", {{"B", "1"}, {"C", "11"}}},
      {"A=file\nC=$A", {{"A", "file"}, {"C", "from-env"}}},      // the set variable wins here too
      {"B=1\nB=2\nC=$B", {{"B", "1"}, {"B", "2"}, {"C", "1"}}},  // the first line takes effect
      {"C=$MISSING.", {{"C", "."}}},
      {"C=${MISSING}", {{"C", ""}}},
      {"C=$ 5$", {{"C", "$ 5$"}}},
      {"C=\\$HOME", {{"C", "$HOME"}}},
      {R"(C="\$HOME")", {{"C", "$HOME"}}},
      {"C='$HOME'", {{"C", "$HOME"}}},
      {"B= spaced \nC=[$B]", {{"B", "spaced"}, {"C", "[spaced]"}}},
      {"B=\" spaced \"\nC=[$B]", {{"B", " spaced "}, {"C", "[ spaced ]"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_dotenv(c.text, environment), c.expected) << c.text;
  }
}

// Each text puts a good line before and after the bad one. Getting just A back shows both that
// earlier entries survive and that reading does not resume later. An open quote runs on over the
// line feed, so there the line "C=3" is taken as part of the value that never closes.
TEST(DotenvParseTest, StopsAtTheFirstBadLine) {
  struct Case {
    const char* text;
    Entries expected;
  };
  const std::vector<Case> cases = {
      {"A=1\nnot a line\nB=2", {{"A", "1"}}},
      {"A=1\nB\nC=3", {{"A", "1"}}},
      {"A=1\n=2\nC=3", {{"A", "1"}}},
      {"A=1\n1B=2\nC=3", {{"A", "1"}}},
      {"A=1\nB C=2\nC=3", {{"A", "1"}}},
      {"A=1\nB='open\nC=3", {{"A", "1"}}},
      {"A=1\nB=\"open\nC=3", {{"A", "1"}}},
      {"A=1\nB='x' trailing\nC=3", {{"A", "1"}}},
      {"A=1\nB=\"x\"trailing\nC=3", {{"A", "1"}}},
      {"A=1\nB=\"bad \\q escape\"\nC=3", {{"A", "1"}}},
      {"A=1\nB=${OPEN\nC=3", {{"A", "1"}}},
      {"A=1\nB=\"${}\"\nC=3", {{"A", "1"}}},
      {"A=1\nexport B\nC=3", {{"A", "1"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_dotenv(c.text, fake_environment({})), c.expected) << c.text;
  }
}

// Values are bounded however they are made: a line that would take one past
// 64 KiB, or all of them past 1 MiB, ends the reading like a bad line.
TEST(DotenvParseTest, StopsAtAValuePastTheBounds) {
  // Lines that double the value: A16 is exactly 64 KiB. (The same 35 lines
  // long would reach 16 GiB; 20 stay harmless should the bound ever break.)
  // Built with fmt: g++ 12 at -O3 takes chains of std::string + for
  // overlapping copies (-Wrestrict, a false alarm) and fails the Release build.
  std::string bomb = "A0=x\n";
  // Line n holds 2^n bytes. A16 has 65536 and still fits, A17 would have 131072 and ends the
  // reading, which leaves the 17 entries A0 to A16. Together they hold 131071 bytes, far below 1
  // MiB, so it is the bound on a single value that stops this text.
  for (int n = 1; n < 20; ++n) {
    // Doubled braces are literal ones for fmt: n = 1 gives "A1=${A0}$A0", which uses both
    // spellings of a reference.
    bomb += fmt::format("A{}=${{A{}}}$A{}\n", n, n - 1, n - 1);
  }
  std::string quoted;
  // Each value is 60 KiB and so passes the bound on a single value. Seventeen of them make 1020
  // KiB, and the eighteenth would make 1080 KiB, past the 1024 allowed together.
  for (int n = 0; n < 20; ++n) {
    quoted += fmt::format("Q{}='{}'\n", n, std::string(std::size_t{60} << 10U, 'q'));
  }
  // One byte over the bound with no expansion involved, so the check has to cover plain text as
  // well.
  const std::string literal = "A=1\nB=\"" + std::string((std::size_t{64} << 10U) + 1, 'b') + "\"\n";
  struct Case {
    const char* name;
    std::string text;
    std::size_t entries;
  };
  // The two counts of 17 come from different bounds and only happen to be equal; changing one
  // bound moves just one of them.
  const std::vector<Case> cases = {
      {"doubling expansion", bomb, 17},
      {"values past 1 MiB together", quoted, 17},
      {"a literal past 64 KiB", literal, 1},
      {"a variable of the environment past 64 KiB", "A=1\nB=x${BIG}\nC=3", 1},
  };
  // BIG alone is exactly 64 KiB and would fit. The "x" before it in the last case brings the value
  // to 65537 bytes.
  const auto environment = fake_environment({{"BIG", std::string(std::size_t{64} << 10U, 'g')}});
  for (const Case& c : cases) {
    const Entries entries = parse_dotenv(c.text, environment);
    // Must stop the test on a mismatch, since back() on an empty vector is undefined.
    ASSERT_EQ(entries.size(), c.entries) << c.name;
    EXPECT_LE(entries.back().value.size(), std::size_t{64} << 10U) << c.name;
  }
  // The last value accepted is complete at 65536 bytes: the line that goes too far is dropped
  // whole, not cut to fit.
  EXPECT_EQ(parse_dotenv(bomb, environment).back().value, std::string(std::size_t{1} << 16U, 'x'));
}

// Variables of these tests have names of their own and are removed afterwards.
class DotenvLoadTest : public ::testing::Test {
 protected:
  // GoogleTest calls this after a failed assertion too. A variable left behind would win over the
  // file of a later test in the same process, so a new name used by a test has to join this list.
  void TearDown() override {
    for (const char* name : {"SITEWARD_T_A", "SITEWARD_T_B", "SITEWARD_T_C", "SITEWARD_T_SET"}) {
      ::unsetenv(name);
    }
  }
  // Every "NAME=value" of the process, in order.
  static std::vector<std::string> environment() {
    std::vector<std::string> all;
    // `environ` is an array that ends in a null pointer. The strings are copied because later
    // changes to the environment may move or replace the originals.
    for (char** entry = environ; *entry != nullptr; ++entry) {
      all.emplace_back(*entry);
    }
    return all;
  }
  // Keeps "not set" (nullopt) apart from "set to nothing" (an empty string), a difference that
  // AVariableAlreadySetWins depends on.
  static std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::nullopt : std::optional<std::string>(value);
  }
  // GoogleTest builds a new fixture object for each test, so no test sees the files of another.
  testing::TempDir dir_;
};

TEST_F(DotenvLoadTest, FindsTheFileInAParentDirectory) {
  dir_.write(".env", "SITEWARD_T_A=parent\n");
  std::filesystem::create_directories(dir_.path() / "a" / "b");
  // Path equality compares the spelling and not the file, so the result must be written the same
  // way as the start directory.
  EXPECT_EQ(find_dotenv(dir_.path() / "a" / "b"), dir_.path() / ".env");
  load_dotenv(dir_.path() / "a" / "b");
  EXPECT_EQ(variable("SITEWARD_T_A"), "parent");
}

// SITEWARD_T_B stands only in the parent's file. That it stays unset shows that the search ends at
// the first hit and that files are not merged.
TEST_F(DotenvLoadTest, TheNearestFileWinsAndOnlyItIsRead) {
  dir_.write(".env", "SITEWARD_T_A=parent\nSITEWARD_T_B=parent\n");
  dir_.write("a/.env", "SITEWARD_T_A=child\n");
  load_dotenv(dir_.path() / "a");
  EXPECT_EQ(variable("SITEWARD_T_A"), "child");
  EXPECT_EQ(variable("SITEWARD_T_B"), std::nullopt);
}

// Checking only that the name exists would end the search at "a/.env"; the parent's value shows
// that it went on upward.
TEST_F(DotenvLoadTest, ADirectoryNamedDotEnvIsNotTheFile) {
  dir_.write(".env", "SITEWARD_T_A=parent\n");
  std::filesystem::create_directories(dir_.path() / "a" / ".env");
  load_dotenv(dir_.path() / "a");
  EXPECT_EQ(variable("SITEWARD_T_A"), "parent");
}

// An empty value counts as set and is kept. B expands to "process" although the file assigns A
// just before it, because expansion asks the environment first.
TEST_F(DotenvLoadTest, AVariableAlreadySetWins) {
  ::setenv("SITEWARD_T_SET", "", 1);
  ::setenv("SITEWARD_T_A", "process", 1);
  dir_.write(".env", "SITEWARD_T_SET=file\nSITEWARD_T_A=file\nSITEWARD_T_B=$SITEWARD_T_A\n");
  load_dotenv(dir_.path());
  EXPECT_EQ(variable("SITEWARD_T_SET"), "");
  EXPECT_EQ(variable("SITEWARD_T_A"), "process");
  EXPECT_EQ(variable("SITEWARD_T_B"), "process");
}

TEST_F(DotenvLoadTest, MalformedFileIsAppliedUpToTheBadLineSilently) {
  dir_.write(".env", "SITEWARD_T_A=1\nthis is wrong\nSITEWARD_T_B=2\n");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // Both streams are captured before this call, so even a warning about the bad line would fail
  // the test.
  load_dotenv(dir_.path());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(variable("SITEWARD_T_A"), "1");
  EXPECT_EQ(variable("SITEWARD_T_B"), std::nullopt);
}

// Files beside and below the start are no ".env" of it: with none in the
// start or above it, the environment stays exactly as it was.
TEST_F(DotenvLoadTest, NoFileChangesNothing) {
  // The search climbs beyond the test folder, so a ".env" higher up on the machine would be found
  // and applied. The test cannot tell anything then and is skipped.
  if (const auto above = find_dotenv(dir_.path())) {
    GTEST_SKIP() << "a .env above the test folder: " << above->string();
  }
  dir_.write("sibling/.env", "SITEWARD_T_A=sibling\n");
  dir_.write("empty/below/.env", "SITEWARD_T_A=below\n");
  const std::filesystem::path empty = dir_.path() / "empty";
  EXPECT_EQ(find_dotenv(empty), std::nullopt);
  const std::vector<std::string> before = environment();
  load_dotenv(empty);
  // A start directory that does not exist must be as quiet as one without a file.
  load_dotenv(empty / "missing");
  // Compares each variable and the order, so a change to a name outside the fixture's list would
  // show as well.
  EXPECT_EQ(environment(), before);
}

}  // namespace
}  // namespace siteward
