#include "cli/startup.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace siteward {
namespace {

struct Outcome {
  int status;
  std::string out;
  std::string err;
};

Outcome run(std::vector<std::string> arguments, const RuntimeFactory& factory = make_runtime) {
  arguments.insert(arguments.begin(), "siteward");
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const int status = run_program(arguments, factory);
  std::string out = ::testing::internal::GetCapturedStdout();
  return {status, std::move(out), ::testing::internal::GetCapturedStderr()};
}

TEST(StartupTest, ZeroIntervalIsRefusedEvenWithOnce) {
  for (const auto& arguments : {std::vector<std::string>{"-i", "0"},
                                std::vector<std::string>{"--once", "--interval-seconds=+0"}}) {
    const Outcome r = run(arguments);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: --interval-seconds must be greater than zero\n");
  }
}

TEST(StartupTest, CheckArgsAcceptsAnyOtherInterval) {
  Args args;
  args.interval_seconds = 1;
  EXPECT_TRUE(check_args(args));
  args.interval_seconds = 0;
  EXPECT_EQ(check_args(args).error().one_line(), "--interval-seconds must be greater than zero");
}

TEST(StartupTest, RuntimeThatCannotBeBuiltEndsWithStatus101) {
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

TEST(StartupTest, BrokenPipesDoNotEndTheProcess) {
  ignore_broken_pipes();
  struct sigaction current {};
  ASSERT_EQ(::sigaction(SIGPIPE, nullptr, &current), 0);
  EXPECT_EQ(current.sa_handler, SIG_IGN);
}

}  // namespace
}  // namespace siteward
