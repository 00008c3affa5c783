#pragma once

#include <asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <string_view>

#include "alerts/channel.h"
#include "targets/config.h"

namespace siteward {

inline constexpr std::string_view kCommandChannel = "command";

// How long the alert command may run before its process group is killed.
inline constexpr std::chrono::milliseconds kCommandLimit{30'000};

// The alert command's limit in a run: kCommandLimit, unless `test_limit`
// (SITEWARD_TEST_COMMAND_LIMIT_MS, for tests that cannot wait half a minute
// for a hanging command) is a decimal number of milliseconds.
[[nodiscard]] std::chrono::milliseconds alert_command_limit(const char* test_limit);

// Whether ALERT_COMMAND is set.
[[nodiscard]] bool command_set_up(const Config& config);

// Runs ALERT_COMMAND for every target's notices, one run each, for at most
// `limit`, with the notice in its environment and its text on standard
// input. As for a webhook, a command that failed once is not run again by
// this channel. `io` outlives the channel.
[[nodiscard]] std::unique_ptr<Channel> open_command_channel(const ChannelConfig& config,
                                                            asio::io_context& io, bool dry_run,
                                                            std::chrono::milliseconds limit);

}  // namespace siteward
