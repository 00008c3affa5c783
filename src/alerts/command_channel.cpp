/*
 * Runs the configured command for a notice and remembers a failure for the rest of the channel's
 * life. Sending turns the notice into a payload, whose facts become the command's environment and
 * whose text becomes its input. The first failure is kept, and later notices then fail at once
 * with that reason. Also here are the test of whether a command is configured and the reading of
 * the time limit.
 */
#include "alerts/command_channel.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "alerts/alert_payload.h"
#include "alerts/command_runner.h"
#include "common/log.h"

namespace siteward {
namespace {

class CommandChannel : public Channel {
 public:
  CommandChannel(std::vector<std::string> command, asio::io_context& io, bool dry_run,
                 std::chrono::milliseconds limit)
      : command_(std::move(command)), io_(io), dry_run_(dry_run), limit_(limit) {}

  [[nodiscard]] std::string_view name() const override { return kCommandChannel; }
  [[nodiscard]] bool serves(const MonitorTarget& /*target*/) const override { return true; }

  // Only the first notice is used: takes_batches stays false, so callers pass exactly one, and
  // never an empty span. The payload lives in this coroutine's frame while run refers to it.
  asio::awaitable<Result<void>> send(std::span<const Notice> notices, UtcTime /*date*/) override {
    const AlertPayload payload = payload_of(notices.front());
    co_return co_await run(payload);
  }

 private:
  // Needs a non-empty command, which command_set_up establishes before the channel is opened.
  asio::awaitable<Result<void>> run(const AlertPayload& payload) {
    const std::string& program = command_.front();
    if (dry_run_) {
      log::warn("dry run: would run {} for {} alert for {}", program, payload.kind, payload.url);
      co_return Result<void>{};
    }
    const std::string context =
        fmt::format("the alert command failed for {} alert for {}", payload.kind, payload.url);
    if (failure_) {  // as for a webhook: one failure, and one time limit, per cycle
      co_return Error(fmt::format("not tried: it failed earlier this cycle: {}", *failure_))
          .context(context);
    }
    // A named local, because run_command takes it by reference and is suspended while the program
    // runs.
    const CommandRun command{command_, command_environment(payload), payload.text, limit_};
    Result<void> ran = co_await run_command(io_, command);
    if (!ran) {
      // Copied before the error is moved out below, and without the context, so a later message
      // names its own alert.
      failure_ = ran.error().one_line();
      co_return std::move(ran).error().context(context);
    }
    log::warn("ran {} for {} alert for {}", program, payload.kind, payload.url);
    co_return Result<void>{};
  }

  std::vector<std::string> command_;
  asio::io_context& io_;
  bool dry_run_;
  std::chrono::milliseconds limit_;
  std::optional<std::string> failure_;  // why it failed this cycle
};

}  // namespace

std::chrono::milliseconds alert_command_limit(const char* test_limit) {
  if (test_limit == nullptr) {
    return kCommandLimit;
  }
  const std::string_view digits(test_limit);
  unsigned long value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The whole text must be a number: "300" gives 300 ms, while "12ms" stops at the "m" and "-5"
  // fails for an unsigned value, so both give the default, as does a number too large for the
  // type.
  if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size()) {
    return kCommandLimit;
  }
  return std::chrono::milliseconds(value);
}

bool command_set_up(const Config& config) { return !config.channels.alert_command.empty(); }

// The command's words are copied, so the channel does not depend on the settings staying alive.
std::unique_ptr<Channel> open_command_channel(const ChannelConfig& config, asio::io_context& io,
                                              bool dry_run, std::chrono::milliseconds limit) {
  return std::make_unique<CommandChannel>(config.alert_command, io, dry_run, limit);
}

}  // namespace siteward
