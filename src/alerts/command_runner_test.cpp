#include "alerts/command_runner.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "alerts/command_channel.h"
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

std::string read_file(const std::string& path) {
  std::stringstream text;
  text << std::ifstream(path).rdbuf();
  return text.str();
}

// Whether `pid` ended (a zombie nobody reaps counts) within a generous bound.
bool wait_until_gone(pid_t pid) {
  const auto path = "/proc/" + std::to_string(pid) + "/stat";
  for (int i = 0; i < 2000; ++i) {
    const std::string stat = read_file(path);
    const std::size_t state = stat.rfind(") ");
    if (stat.empty() || (state != std::string::npos && stat.substr(state + 2, 1) == "Z")) {
      return true;
    }
    ::usleep(10'000);
  }
  return false;
}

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
  const siteward::testing::ScopedEnv webhook("WEBHOOK_URL", "https://hooks.example/T1/s3cret");
  const siteward::testing::ScopedEnv kept("SITEWARD_TEST_KEPT", "yes");
  const std::string out = (dir.path() / "out").string();
  ASSERT_TRUE(
      run("{ echo \"$SITEWARD_KIND $SITEWARD_TEST_KEPT [${SMTP_PASSWORD-unset}] "
          "[${WEBHOOK_URL-unset}]\"; cat; } > " +
              out,
          std::chrono::seconds(10), "line one\nline two\n"));
  EXPECT_EQ(read_file(out), "down yes [unset] [unset]\nline one\nline two\n");
}

// A command may hand its work to a child in the background that keeps its
// input open and never reads it. The command's own exit decides: the input
// that did not fit the pipe (64 KiB) is dropped, and no limit is reached.
TEST_F(CommandRunnerTest, ACommandThatExitedSucceededWhateverItsDescendantsHold) {
  const siteward::testing::TempDir dir;
  const std::string pid_file = (dir.path() / "child").string();
  const Result<void> ran = run("exec 3<&0; sleep 30 <&3 3<&- & echo $! > " + pid_file + "; exit 0",
                               std::chrono::seconds(20), std::string(200'000, 'x'));
  const pid_t child = static_cast<pid_t>(std::stol("0" + read_file(pid_file)));
  if (child > 0) {
    ::kill(child, SIGKILL);
  }
  EXPECT_TRUE(ran) << ran.error().one_line();
}

TEST_F(CommandRunnerTest, AHangingCommandAndItsChildrenAreKilledAtTheLimit) {
  const siteward::testing::TempDir dir;
  const std::string marker = (dir.path() / "survived").string();
  const std::string pid_file = (dir.path() / "child").string();
  const Result<void> ran =
      run("(sleep 1; touch " + marker + ") & echo $! > " + pid_file + "; sleep 30",
          std::chrono::milliseconds(200));
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().one_line(), "/bin/sh did not finish within 200 ms and was killed");
  // Killed, the child never makes the marker; left alive, it makes it
  // before it ends.
  const pid_t child = static_cast<pid_t>(std::stol("0" + read_file(pid_file)));
  ASSERT_GT(child, 0);
  EXPECT_TRUE(wait_until_gone(child)) << "the child still runs";
  EXPECT_FALSE(std::filesystem::exists(marker)) << "the whole process group is killed";
}

TEST_F(CommandRunnerTest, TheDefaultLimitIsHalfAMinute) {
  EXPECT_EQ(CommandRun{}.limit, std::chrono::seconds(30));
  struct Case {
    const char* test_limit;
    std::chrono::milliseconds expected;
  };
  const std::vector<Case> cases = {
      {nullptr, std::chrono::seconds(30)}, {"300", std::chrono::milliseconds(300)},
      {"", std::chrono::seconds(30)},      {"12ms", std::chrono::seconds(30)},
      {"-5", std::chrono::seconds(30)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(alert_command_limit(c.test_limit), c.expected)
        << (c.test_limit == nullptr ? "(unset)" : c.test_limit);
  }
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
