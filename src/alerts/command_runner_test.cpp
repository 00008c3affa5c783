#include "alerts/command_runner.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <vector>

#include "common/descriptors.h"
#include "support/run_coroutine.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace siteward {
namespace {

// The program ignores SIGPIPE from its start, so a command that leaves its
// input unread fails the write instead of ending the program; so does this.
class CommandRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = std::signal(SIGPIPE, SIG_IGN); }
  void TearDown() override { std::signal(SIGPIPE, previous_); }

 private:
  void (*previous_)(int) = SIG_DFL;
};

// The test runs a shell as the command itself; the runner never uses one.
Result<void> run(const std::string& script,
                 std::chrono::milliseconds limit = std::chrono::seconds(10),
                 std::string input = "") {
  asio::io_context io;
  const CommandRun command{
      {"/bin/sh", "-c", script}, {{"SITEWARD_KIND", "down"}}, std::move(input), limit};
  return siteward::testing::run_coroutine(io, run_command(io, command));
}

TEST_F(CommandRunnerTest, StatusDecides) {
  struct Case {
    std::string script;
    std::string error;  // empty: success
  };
  const std::vector<Case> cases = {
      {"exit 0", ""},
      {"exit 3", "/bin/sh exited with status 3"},
      {"kill -TERM $$", "/bin/sh was ended by signal 15"},
      {"exec 0<&-; sleep 0.1", ""},  // not reading its input is no failure
  };
  for (const Case& c : cases) {
    const Result<void> ran = run(c.script, std::chrono::seconds(10), std::string(200'000, 'x'));
    EXPECT_EQ(ran ? "" : ran.error().one_line(), c.error) << c.script;
  }
}

TEST_F(CommandRunnerTest, GetsItsVariablesAndInputButNoSecret) {
  const siteward::testing::TempDir dir;
  const siteward::testing::ScopedEnv password("SMTP_PASSWORD", "hunter2");
  const siteward::testing::ScopedEnv kept("SITEWARD_TEST_KEPT", "yes");
  const std::string out = (dir.path() / "out").string();
  ASSERT_TRUE(run("{ echo \"$SITEWARD_KIND $SITEWARD_TEST_KEPT [$SMTP_PASSWORD]\"; cat; } > " + out,
                  std::chrono::seconds(10), "line one\nline two\n"));
  std::stringstream text;
  text << std::ifstream(out).rdbuf();
  EXPECT_EQ(text.str(), "down yes []\nline one\nline two\n");
}

TEST_F(CommandRunnerTest, AHangingCommandAndItsChildrenAreKilledAtTheLimit) {
  const siteward::testing::TempDir dir;
  const std::string marker = (dir.path() / "survived").string();
  const Result<void> ran =
      run("(sleep 1; touch " + marker + ") & sleep 30", std::chrono::milliseconds(200));
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().one_line(), "/bin/sh did not finish within 200 ms and was killed");
  ::usleep(1'300'000);
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the whole process group is killed";
}

// A descriptor that someone opened without close-on-exec (a library, say)
// must not reach the command, and no run, however it ends, keeps one open.
TEST_F(CommandRunnerTest, TheCommandInheritsNoDescriptorAndNoneIsLeftOpen) {
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 3);
  const std::uint64_t before = open_descriptors();
  const Result<void> clean = run(fmt::format("test -e /proc/$$/fd/{} && exit 7; exit 0", stray));
  EXPECT_TRUE(clean) << clean.error().one_line();
  EXPECT_FALSE(run("sleep 30", std::chrono::milliseconds(100), std::string(200'000, 'x')));
  asio::io_context io;
  const CommandRun missing{{"/nonexistent/alert"}, {}, "", std::chrono::seconds(1)};
  EXPECT_FALSE(siteward::testing::run_coroutine(io, run_command(io, missing)));
  EXPECT_EQ(open_descriptors(), before);
  ::close(stray);
}

TEST_F(CommandRunnerTest, AMissingProgramIsNamed) {
  asio::io_context io;
  const CommandRun command{{"/nonexistent/alert"}, {}, "", std::chrono::seconds(1)};
  const Result<void> ran = siteward::testing::run_coroutine(io, run_command(io, command));
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().one_line(), "cannot run /nonexistent/alert: No such file or directory");
}

}  // namespace
}  // namespace siteward
