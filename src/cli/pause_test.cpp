#include "cli/pause.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <csignal>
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

}  // namespace
}  // namespace siteward
