#pragma once

#include <asio/io_context.hpp>
#include <chrono>
#include <memory>

#include "checking/cycle.h"
#include "checking/http_client.h"
#include "targets/config.h"

namespace siteward {

// The names by which the cycle knows the channels beside mail.
inline constexpr std::string_view kWebhookChannel = "webhook";
inline constexpr std::string_view kCommandChannel = "command";

// How long the alert command may run before its process group is killed.
inline constexpr std::chrono::milliseconds kCommandLimit{30'000};

// The alert command's limit in a run: kCommandLimit, unless `test_limit`
// (SITEWARD_TEST_COMMAND_LIMIT_MS, for tests that cannot wait half a minute
// for a hanging command) is a decimal number of milliseconds.
[[nodiscard]] std::chrono::milliseconds alert_command_limit(const char* test_limit);

// One cycle's alert channels: `mail` for mail, and beside it the webhook (a
// target's own Webhook field, else WEBHOOK_URL), POSTed through `client`
// with the probes' time limit and TLS checks, and the alert command, run
// for at most `command_limit`. Each logs what it did at WARN and returns
// its failure with its reason; a webhook URL appears only redacted. In
// dry-run mode they only log what they would do. `client` and `io` must
// outlive the result.
[[nodiscard]] std::unique_ptr<AlertMail> with_channels(
    std::unique_ptr<AlertMail> mail, const ChannelConfig& channels, HttpClient& client,
    asio::io_context& io, bool dry_run, std::chrono::milliseconds command_limit = kCommandLimit);

}  // namespace siteward
