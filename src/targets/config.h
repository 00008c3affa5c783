#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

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
};

// The mail settings, from the SMTP_* variables.
struct SmtpConfig {
  std::string server;
  std::uint16_t port = 587;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> from_name;
  std::string from_address;
};

struct Config {
  SmtpConfig smtp;
  std::vector<MonitorTarget> targets;  // in file order
};

// Reads the target file at `path`: applies its settings lines to the process
// environment, reads the mail settings, then the entries.
[[nodiscard]] Result<Config> load_config(const std::filesystem::path& path);

}  // namespace siteward
