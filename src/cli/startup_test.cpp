/*
 * Runs start-up in the test process and checks the exit status with both output streams, and
 * checks the option and path checks on their own. Whole-program tests go through one helper that
 * puts a program name in front of the arguments and captures what is printed. Tests of the single
 * checks fill an Args by hand and compare the one-line error. The broken-pipe test works in a
 * forked child, because a signal it failed to ignore would end the process.
 */
#include "cli/startup.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <stdexcept>
#include <vector>

#include "support/temp_dir.h"

namespace siteward {
namespace {

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

// The name put in front stands for argv[0], which run_program passes on to the usage error. Both
// streams are captured around the one call, so a text sent to the wrong stream shows up in a
// comparison.
Outcome run(std::vector<std::string> arguments, const RuntimeFactory& factory = make_runtime) {
  arguments.insert(arguments.begin(), "siteward");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const int status = run_program(arguments, factory);
  std::string out = ::testing::internal::GetCapturedStdout();
  return {status, std::move(out), ::testing::internal::GetCapturedStderr()};
}

TEST(StartupTest, ZeroIntervalIsRefusedEvenWithOnce) {
  // Both spellings parse to zero, so the refusal comes from check_args with status 1 and not from
  // the parser with status 2.
  for (const auto& arguments : {std::vector<std::string>{"-i", "0"},
                                std::vector<std::string>{"--once", "--interval-seconds=+0"}}) {
    const Outcome r = run(arguments);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: --interval-seconds must be greater than zero\n");
  }
}

TEST(StartupTest, CheckArgsAcceptsAnyOtherInterval) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // 1 << 63 is one more than the largest signed 64-bit value: a check made through a signed type
  // would see it as negative and refuse it.
  for (const std::uint64_t seconds :
       {std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{300}, std::uint64_t{9'223'372'037},
        std::uint64_t{1} << 63U, kMax - 1, kMax}) {
    Args args;
    args.interval_seconds = seconds;
    const Result<void> checked = check_args(args);
    // The streamed text is evaluated only when the expectation fails, so error() is not called on
    // a success.
    EXPECT_TRUE(checked) << seconds << ": " << checked.error().one_line();
  }
  Args args;
  args.interval_seconds = 0;
  EXPECT_EQ(check_args(args).error().one_line(), "--interval-seconds must be greater than zero");
}

TEST(StartupTest, CheckPathsRefusesWhatTheRunWouldSpoil) {
  const testing::TempDir dir;
  const std::filesystem::path db = dir.write("h.db", "");
  const std::filesystem::path link = dir.path() / "link.db";
  // A hard link gives one file two unrelated names, so comparing path texts could not find the
  // match.
  std::filesystem::create_hard_link(db, link);
  struct Case {
    std::optional<std::filesystem::path> history;
    std::optional<std::filesystem::path> metrics;
    std::string expected;  // "" when the paths pass
  };
  // Without a history check_paths returns at once, so even a device passes as metrics file. The
  // empty suffix is tried first and gives "the history"; a match on "-wal" or "-journal" gives "a
  // file of the history".
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, ""},
      {std::nullopt, "/dev/null", ""},
      {db, std::nullopt, ""},
      {dir.path() / "new.db", dir.path() / "m.prom", ""},
      {"/dev/null", std::nullopt, "--history: /dev/null is not a regular file"},
      {dir.path(), std::nullopt, "--history: " + dir.path().string() + " is not a regular file"},
      {db, db, "--metrics-file: " + db.string() + " is the history"},
      {db, link, "--metrics-file: " + link.string() + " is the history"},
      {"new.db", "./new.db", "--metrics-file: ./new.db is the history"},
      {"new.db", "new.db-wal", "--metrics-file: new.db-wal is a file of the history"},
      {db, db.string() + "-journal",
       "--metrics-file: " + db.string() + "-journal is a file of the history"},
  };
  for (const auto& c : cases) {
    Args args;
    args.history = c.history;
    args.metrics_file = c.metrics;
    const Result<void> checked = check_paths(args);
    EXPECT_EQ(checked ? "" : checked.error().one_line(), c.expected)
        << c.history.value_or("-") << " " << c.metrics.value_or("-");
  }
}

TEST(StartupTest, ARefusedPathIsAUsageErrorOfTheRunAndOfCheck) {
  for (const std::string mode : {"--once", "--check"}) {
    // The config path does not exist either: getting only the history error shows that paths are
    // checked before the configuration is read.
    const Outcome r = run({mode, "--history", "/dev/null", "--config", "/nonexistent/urls.md"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "error: --history: /dev/null is not a regular file\n\nUsage: siteward [OPTIONS]\n\n"
              "For more information, try '--help'.\n");
  }
}

TEST(StartupTest, RuntimeThatCannotBeBuiltEndsWithStatus101) {
  // The runtime is built before the options are parsed, so the exception ends the run whatever the
  // arguments are.
  const Outcome r = run({"--once"}, []() -> std::unique_ptr<asio::io_context> {
    throw std::runtime_error("epoll: Too many open files");
  });
  EXPECT_EQ(r.status, 101);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Error: Failed building the Runtime\n\nCaused by:\n    epoll: Too many open files\n");
}

TEST(StartupTest, HelpVersionAndUsageErrorsReachTheirStreams) {
  const Outcome help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("[default: 300]"), std::string::npos) << help.out;
  EXPECT_EQ(help.err, "");
  const Outcome version = run({"-V"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "siteward 0.1.0\n");
  const Outcome bad = run({"--retries", "256"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_TRUE(bad.err.starts_with("error: --retries: ")) << bad.err;
}

// A child process writes into a pipe whose reading end is closed: without
// the call, SIGPIPE would end it.
TEST(StartupTest, BrokenPipesDoNotEndTheProcess) {
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // Earlier tests in this process may already have ignored SIGPIPE, and a forked child inherits
    // that. Without this reset the test could pass even if the call did nothing.
    std::signal(SIGPIPE, SIG_DFL);
    ignore_broken_pipes();
    std::array<int, 2> ends{};
    // The child leaves through _exit so that it runs no further tests and flushes no inherited
    // buffers. Its status tells the cases apart: 3 for no pipe, 4 for a write that did not fail
    // with EPIPE, 0 for success.
    if (::pipe(ends.data()) != 0) {
      ::_exit(3);
    }
    ::close(ends[0]);
    const bool refused = ::write(ends[1], "x", 1) == -1 && errno == EPIPE;
    ::_exit(refused ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // WEXITSTATUS has a meaning only after a normal exit, so death by a signal is ruled out first.
  ASSERT_FALSE(WIFSIGNALED(status)) << "ended by signal " << WTERMSIG(status);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace siteward
