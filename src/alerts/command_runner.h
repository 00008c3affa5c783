#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace siteward {

// One run of the alert command.
struct CommandRun {
  std::vector<std::string> argv;  // the program (looked up in PATH without a "/"), its arguments
  // Set for the command over the inherited environment, which loses
  // SMTP_PASSWORD and WEBHOOK_URL: the command needs neither secret.
  std::vector<std::pair<std::string, std::string>> environment;
  std::string input;  // its standard input, then end of file
  std::chrono::milliseconds limit{30'000};
};

// Runs `run` without a shell, in a process group of its own, its standard
// output going nowhere and its standard error the program's own. Waits on
// `io` without blocking it; when the limit passes, the whole group is killed.
// The input is written while the program runs, within the same limit, and
// what is unwritten when the program ends is dropped. Succeeds when the
// program exits with status 0, whatever its descendants still do (their
// input then ends); otherwise fails with "{}
// exited with status {}", "{} was ended by signal {}", "{} did not finish
// within {} ms and was killed" or "cannot run {}: {}", the program as the
// first word only (arguments may carry secrets). Needs SIGPIPE ignored, as
// the program has it from its start: a command may leave its input unread.
asio::awaitable<Result<void>> run_command(asio::io_context& io, const CommandRun& run);

}  // namespace siteward
