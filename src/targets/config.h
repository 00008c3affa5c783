#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "targets/response_check.h"

namespace siteward {

// One alert mail definition.
struct AlertConfig {
  std::string subject;
  std::vector<std::string> recipients;  // at least one, as written
  std::string body;
};

// One watched URL.
struct MonitorTarget {
  std::string name;
  std::string url;
  AlertConfig down_alert;
  std::optional<AlertConfig> online_alert;
  ResponseCheck check{};  // the Status, Expect and Expect not fields
  // The target's own "Webhook:" field, used instead of WEBHOOK_URL.
  std::optional<std::string> webhook{};
};

// The mail settings, from the SMTP_* variables.
struct SmtpConfig {
  std::string server;
  std::uint16_t port = 587;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> from_name;
  std::string from_address;
  std::optional<std::string> helo_name;  // the EHLO name; the host name when unset
};

// What a webhook's body looks like: siteward's own JSON or text, or the
// payload that one chat or push system documents for its receiver.
enum class WebhookFormat { json, text, slack, discord, googlechat, teams, ntfy, gotify, pushover };

// The channels beside mail, from WEBHOOK_URL, WEBHOOK_FORMAT and
// ALERT_COMMAND; none by default.
struct ChannelConfig {
  std::optional<std::string> webhook_url;  // an http or https URL
  WebhookFormat webhook_format = WebhookFormat::json;
  std::vector<std::string> alert_command;  // the program, then its arguments

  bool operator==(const ChannelConfig&) const = default;
};

struct Config {
  SmtpConfig smtp;
  std::vector<MonitorTarget> targets;  // in file order
  ChannelConfig channels{};
};

// Reads the target file at `path` (whole, as UTF-8) and then does what
// parse_config does. A file that cannot be read or is not UTF-8 is the error
// "failed to read config file {path}" with the reason as its cause.
[[nodiscard]] Result<Config> load_config(const std::filesystem::path& path);

// The entries of the target file at `path`, read as load_config reads the
// file, without its settings: the process environment is left alone.
[[nodiscard]] Result<std::vector<MonitorTarget>> load_targets(const std::filesystem::path& path);

// Reads a target file's text in this order: puts its settings lines (SMTP_*,
// WEBHOOK_URL, WEBHOOK_FORMAT, ALERT_COMMAND) into the process environment
// (they stay set for the life of the process), reads the mail settings and
// then the other channels' settings from the environment, then the entries. The first
// failure is returned; nothing partial. Changes the process environment, so
// no other thread may touch it meanwhile. `source` names the file in the
// place an entry's error gives (see parse_targets).
[[nodiscard]] Result<Config> parse_config(std::string_view text, std::string_view source = {});

}  // namespace siteward
