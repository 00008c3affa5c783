#include "cli/pause.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <limits>
#include <optional>

namespace siteward {
namespace {

asio::awaitable<void> pause_into(std::uint64_t seconds, std::optional<Result<PauseEnd>>& end) {
  // cppcheck-suppress missingReturn ; a coroutine
  end = co_await pause(seconds);
}

// The program ends when its io_context runs out of work, so a pause that
// leaves anything pending once it is over keeps the process alive after
// "shutdown requested".
TEST(PauseTest, PauseEndedByItsTimerLeavesNoWorkBehind) {
  asio::io_context io;
  std::optional<Result<PauseEnd>> end;
  asio::co_spawn(io, pause_into(0, end), asio::detached);
  io.run_for(std::chrono::seconds(10));
  EXPECT_TRUE(io.stopped()) << "work was left pending after the pause";
  ASSERT_TRUE(end && *end);
  EXPECT_EQ(**end, PauseEnd::elapsed);
}

TEST(PauseTest, PauseEndedBySigtermLeavesNoWorkBehind) {
  asio::io_context io;
  std::optional<Result<PauseEnd>> end;
  asio::co_spawn(io, pause_into(3600, end), asio::detached);
  // Raised once the pause listens: the first handler run sets it up.
  io.poll();
  std::raise(SIGTERM);
  // cppcheck-suppress unreachableCode ; the pause catches the signal
  io.run_for(std::chrono::seconds(10));
  EXPECT_TRUE(io.stopped()) << "the pause did not end, or left work pending";
  ASSERT_TRUE(end && *end);
  EXPECT_EQ(**end, PauseEnd::interrupted);
}

// Past the clock's range a deadline would wrap into the past and the pause
// would end at once: the loop would spin. Each of these pauses must last
// until a signal ends it.
TEST(PauseTest, TheLargestIntervalsPauseUntilInterrupted) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (const std::uint64_t seconds :
       {std::uint64_t{9'223'372'037}, std::uint64_t{9'223'372'036'854'775'807},
        std::uint64_t{1} << 63U, kMax - 1, kMax}) {
    asio::io_context io;
    std::optional<Result<PauseEnd>> end;
    asio::co_spawn(io, pause_into(seconds, end), asio::detached);
    io.run_for(std::chrono::milliseconds(200));
    // A pause that is over no longer catches the signal, which would end the test.
    ASSERT_FALSE(end.has_value()) << seconds << " seconds ended at once";
    std::raise(SIGTERM);
    // cppcheck-suppress unreachableCode ; the pause catches the signal
    io.run_for(std::chrono::seconds(10));
    ASSERT_TRUE(end && *end) << seconds;
    EXPECT_EQ(**end, PauseEnd::interrupted) << seconds;
  }
}

}  // namespace
}  // namespace siteward
