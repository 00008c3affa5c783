#include "targets/channel_settings.h"

#include <algorithm>

#include "common/text.h"
#include "targets/mail_settings.h"

namespace siteward {

bool is_webhook_url(std::string_view text) {
  std::string_view rest;
  if (starts_with_ascii_nocase(text, "https://")) {
    rest = text.substr(8);
  } else if (starts_with_ascii_nocase(text, "http://")) {
    rest = text.substr(7);
  } else {
    return false;
  }
  const bool clean = std::ranges::none_of(
      text, [](char c) { return static_cast<unsigned char>(c) <= ' ' || c == '\x7f'; });
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const std::size_t at = authority.rfind('@');
  const std::string_view host_port =
      at == std::string_view::npos ? authority : authority.substr(at + 1);
  return clean && !host_port.empty() && !host_port.starts_with(':');
}

std::vector<std::string> split_command(std::string_view text) {
  std::vector<std::string> words;
  while (!text.empty()) {
    const std::size_t start = text.find_first_not_of(" \t");
    if (start == std::string_view::npos) {
      break;
    }
    text.remove_prefix(start);
    const std::size_t end = std::min(text.find_first_of(" \t"), text.size());
    words.emplace_back(text.substr(0, end));
    text.remove_prefix(end);
  }
  return words;
}

Result<ChannelConfig> read_channel_settings() {
  ChannelConfig channels;
  channels.webhook_url = optional_env("WEBHOOK_URL");
  if (channels.webhook_url && !is_webhook_url(*channels.webhook_url)) {
    return Error("WEBHOOK_URL must be an http or https URL");
  }
  if (const std::optional<std::string> format = optional_env("WEBHOOK_FORMAT")) {
    if (equals_ascii_nocase(*format, "json")) {
      channels.webhook_format = WebhookFormat::json;
    } else if (equals_ascii_nocase(*format, "text")) {
      channels.webhook_format = WebhookFormat::text;
    } else {
      return Error("WEBHOOK_FORMAT must be json or text");
    }
  }
  if (const std::optional<std::string> command = optional_env("ALERT_COMMAND")) {
    channels.alert_command = split_command(*command);
  }
  return channels;
}

}  // namespace siteward
