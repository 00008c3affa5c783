/*
 * Turns the webhook and alert command variables into a ChannelConfig, checking the URL and the
 * format name on the way. One table of format names serves the lookup in both directions and the
 * list in the error message, so the three can't drift apart. The URL check and the word splitting
 * work on plain text and don't touch the environment.
 */
#include "targets/channel_settings.h"

#include <algorithm>
#include <array>
#include <utility>

#include "common/text.h"
#include "targets/mail_settings.h"

namespace siteward {
namespace {

// The row order is the order in the error message. Keep the count equal to the number of rows: a
// larger one compiles and adds entries with an empty name.
constexpr std::array<std::pair<std::string_view, WebhookFormat>, 9> kFormatNames = {{
    {"json", WebhookFormat::json},
    {"text", WebhookFormat::text},
    {"slack", WebhookFormat::slack},
    {"discord", WebhookFormat::discord},
    {"googlechat", WebhookFormat::googlechat},
    {"teams", WebhookFormat::teams},
    {"ntfy", WebhookFormat::ntfy},
    {"gotify", WebhookFormat::gotify},
    {"pushover", WebhookFormat::pushover},
}};

// "json, text, ... or pushover".
std::string format_choices() {
  std::string choices;
  for (std::size_t i = 0; i < kFormatNames.size(); ++i) {
    if (i > 0) {
      // With nine names, i = 8 is the last and gets " or " in front, giving "gotify or pushover".
      choices += i + 1 == kFormatNames.size() ? " or " : ", ";
    }
    choices += kFormatNames[i].first;
  }
  return choices;
}

}  // namespace

std::string_view webhook_format_name(WebhookFormat format) {
  // The result is used without a test for the end of the table, so every WebhookFormat value needs
  // a row there.
  const auto* found =
      std::ranges::find(kFormatNames, format, &decltype(kFormatNames)::value_type::second);
  return found->first;
}

std::optional<WebhookFormat> webhook_format_named(std::string_view name) {
  for (const auto& [known, format] : kFormatNames) {
    if (equals_ascii_nocase(name, known)) {
      return format;
    }
  }
  return std::nullopt;
}

bool is_webhook_url(std::string_view text) {
  std::string_view rest;
  if (starts_with_ascii_nocase(text, "https://")) {
    rest = text.substr(8);
  } else if (starts_with_ascii_nocase(text, "http://")) {
    rest = text.substr(7);
  } else {
    return false;
  }
  // The cast keeps bytes from 0x80 up out of the control range; as a signed char they would be
  // negative and count as below a blank.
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
    // Without a further blank the search gives npos, which min cuts down to the remaining length,
    // so the last word ends with the text.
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
  // An unset format keeps the default, json. The format is checked even when no webhook URL is
  // set.
  if (const std::optional<std::string> name = optional_env("WEBHOOK_FORMAT")) {
    const std::optional<WebhookFormat> format = webhook_format_named(*name);
    if (!format) {
      return Error("WEBHOOK_FORMAT must be " + format_choices());
    }
    channels.webhook_format = *format;
  }
  if (const std::optional<std::string> command = optional_env("ALERT_COMMAND")) {
    channels.alert_command = split_command(*command);
  }
  return channels;
}

}  // namespace siteward
