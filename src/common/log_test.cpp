#include "common/log.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <vector>

namespace siteward::log {
namespace {

using std::chrono::sys_days;
using namespace std::chrono_literals;

UtcTime at(std::chrono::nanoseconds since_midnight) {
  return sys_days{std::chrono::year{2025} / 3 / 1} + since_midnight;
}

TEST(LogLineTest, PlainFormat) {
  struct Case {
    UtcTime time;
    Level level;
    const char* target;
    const char* message;
    const char* line;
  };
  const std::vector<Case> cases = {
      {at(8h + 15min + 42s + 123456us), Level::info, "siteward", "UP   https://a/ (200 OK)",
       "2025-03-01T08:15:42.123456Z  INFO siteward: UP   https://a/ (200 OK)\n"},
      {at(0s), Level::warn, "siteward", "DOWN x",
       "2025-03-01T00:00:00.000000Z  WARN siteward: DOWN x\n"},
      {at(23h + 59min + 59s + 999999999ns), Level::error, "siteward", "boom",
       "2025-03-01T23:59:59.999999Z ERROR siteward: boom\n"},
      {at(1s + 7us), Level::debug, "curl", "* Connected",
       "2025-03-01T00:00:01.000007Z DEBUG curl: * Connected\n"},
      {at(1s), Level::trace, "curl", "", "2025-03-01T00:00:01.000000Z TRACE curl: \n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_line(c.time, c.level, c.target, c.message, false), c.line) << c.line;
  }
}

TEST(LogLineTest, ControlCharactersCannotBreakOrForgeALine) {
  const std::string message(
      "DOWN http://a/\r\nFAKE\x1b[2J\x01\x7f\tend \xc3\xbc \u009B31m\u202Eevil\u2066");
  for (const bool colour : {false, true}) {
    const std::string line = format_line(at(0s), Level::warn, "siteward", message, colour);
    EXPECT_TRUE(line.ends_with("DOWN http://a/??FAKE?[2J??\tend \xc3\xbc ?31m?evil?\n")) << line;
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
  }
}

TEST(LogLineTest, ColouredFormatDimsTimeAndTargetAndColoursTheLevel) {
  struct Case {
    Level level;
    const char* coloured_level;
  };
  const std::vector<Case> cases = {
      {Level::error, "\x1b[31mERROR\x1b[0m"}, {Level::warn, "\x1b[33m WARN\x1b[0m"},
      {Level::info, "\x1b[32m INFO\x1b[0m"},  {Level::debug, "\x1b[34mDEBUG\x1b[0m"},
      {Level::trace, "\x1b[35mTRACE\x1b[0m"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_line(at(8h + 15min + 42s + 123456us), c.level, "siteward", "hello", true),
              std::string("\x1b[2m2025-03-01T08:15:42.123456Z\x1b[0m ") + c.coloured_level +
                  " \x1b[2msiteward:\x1b[0m hello\n")
        << c.coloured_level;
  }
}

TEST(LogLineTest, ColoursAreOffOnlyForANonEmptyNoColor) {
  EXPECT_TRUE(colour_wanted(nullptr));
  EXPECT_TRUE(colour_wanted(""));
  EXPECT_FALSE(colour_wanted("1"));
  EXPECT_FALSE(colour_wanted("false"));
}

struct FilterCase {
  const char* variable;
  const char* target;
  Level level;
  bool shown;
};

TEST(LogFilterTest, ProgramFilterRules) {
  const std::vector<FilterCase> cases = {
      // Unset: the program's own lines show, everything else is off.
      {"", "siteward", Level::info, true},
      {"", "siteward", Level::error, true},
      {"", "siteward", Level::debug, false},
      {"", "curl", Level::error, false},
      // The fixed directive wins for the program's own target.
      {"off", "siteward", Level::info, true},
      {"siteward=off", "siteward", Level::warn, true},
      {"siteward=error", "siteward", Level::info, true},
      {"siteward=trace", "siteward", Level::debug, false},
      {"trace", "siteward", Level::debug, false},
      // Other targets follow the variable alone.
      {"debug", "curl", Level::debug, true},
      {"debug", "curl", Level::trace, false},
      {"curl=trace", "curl", Level::trace, true},
      {"curl=trace", "asio", Level::error, false},
      {"curl", "curl", Level::trace, true},
      {"warn,curl=off", "curl", Level::error, false},
      {"warn,curl=off", "asio", Level::warn, true},
      {"warn,curl=off", "asio", Level::info, false},
      {"curl=info,curl=error", "curl", Level::warn, false},
      {" curl = debug ", "curl", Level::debug, false},  // a blank inside is not a target
      {" curl=DEBUG ,, ", "curl", Level::debug, true},
      {"curl=loud,info", "curl", Level::info, true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> warnings;
    EXPECT_EQ(program_filter(c.variable, warnings).allows(c.target, c.level), c.shown)
        << "SITEWARD_LOG=" << c.variable << " target " << c.target << " level "
        << static_cast<int>(c.level);
  }
}

TEST(LogFilterTest, UnreadableDirectivesAreSkippedWithAWarning) {
  std::vector<std::string> warnings;
  const Filter filter = Filter::parse("curl=loud,=info,a=b=c,two words,curl=debug", warnings);
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "ignoring `curl=loud`: invalid level `loud`: expected one of \"off\", "
                          "\"error\", \"warn\", \"info\", \"debug\", \"trace\"",
                          "ignoring `=info`: invalid filter directive",
                          "ignoring `a=b=c`: invalid filter directive",
                          "ignoring `two words`: invalid filter directive",
                      }));
  EXPECT_TRUE(filter.allows("curl", Level::debug));
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

TEST(LogWriteTest, WritesTheLine) {
  File out(std::tmpfile());
  File err(std::tmpfile());
  ASSERT_TRUE(out && err);
  EXPECT_TRUE(write_line(out.get(), err.get(), "a line\n"));
  std::rewind(out.get());
  std::array<char, 32> buffer{};
  ASSERT_NE(std::fgets(buffer.data(), buffer.size(), out.get()), nullptr);
  EXPECT_STREQ(buffer.data(), "a line\n");
  EXPECT_EQ(std::ftell(err.get()), 0);
}

TEST(LogWriteTest, FailedWriteIsReportedOnStderrAndTheNextLineIsTried) {
  File out(std::fopen("/dev/full", "w"));
  File err(std::tmpfile());
  ASSERT_TRUE(out && err);
  EXPECT_FALSE(write_line(out.get(), err.get(), "lost\n"));
  EXPECT_FALSE(write_line(out.get(), err.get(), "lost too\n"));
  std::rewind(err.get());
  std::string text(256, '\0');
  text.resize(std::fread(text.data(), 1, text.size(), err.get()));
  EXPECT_EQ(text,
            "failed printing to stdout: No space left on device\n"
            "failed printing to stdout: No space left on device\n");
}

}  // namespace
}  // namespace siteward::log
