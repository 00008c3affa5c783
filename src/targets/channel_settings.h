#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "targets/config.h"

namespace siteward {

// Whether `text` can be a webhook: an absolute http or https URL with a
// host and no blank or control character.
[[nodiscard]] bool is_webhook_url(std::string_view text);

// ALERT_COMMAND as the program and its arguments: the words of `text`
// between blanks (spaces and tabs). No quoting, no variables, no globbing:
// no shell ever reads it.
[[nodiscard]] std::vector<std::string> split_command(std::string_view text);

// The WEBHOOK_FORMAT value that names `format`, e.g. "slack".
[[nodiscard]] std::string_view webhook_format_name(WebhookFormat format);

// The format that `name` names, its case ignored; none for an unknown name.
[[nodiscard]] std::optional<WebhookFormat> webhook_format_named(std::string_view name);

// Reads WEBHOOK_URL, WEBHOOK_FORMAT and ALERT_COMMAND from the process
// environment (blank counts as unset). Fails with "WEBHOOK_URL must be an
// http or https URL" or "WEBHOOK_FORMAT must be json, text, slack, ... or
// pushover" (every name); the message never quotes the URL, which may hold
// a secret.
[[nodiscard]] Result<ChannelConfig> read_channel_settings();

}  // namespace siteward
