/*
 * Builds the mail settings from environment variables and stops at the first problem. Most values
 * go through optional_env, which trims them and treats blank as unset, while the port takes its
 * own path, where blanks are errors. Nothing is cached, so every call sees the environment as it
 * is at that moment.
 */
#include "targets/mail_settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "common/text.h"

namespace siteward {
namespace {

// Kept as text so that the default goes through parse_port like a value that was set.
constexpr std::string_view kDefaultPort = "587";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// SMTP_PORT is taken verbatim: a blank around the number is a mistake the
// operator should hear about, not something to paper over.
std::optional<std::string> raw_port_text() {
  const char* value = std::getenv("SMTP_PORT");  // NOLINT(concurrency-mt-unsafe)
  // Unset and invalid UTF-8 both lead to the default port, but a variable set to an empty string
  // is passed on and fails in parse_port.
  if (value == nullptr || find_invalid_utf8(value)) {
    return std::nullopt;
  }
  return std::string(value);
}

Result<std::uint16_t> read_port() {
  const std::optional<std::string> text = raw_port_text();
  Result<std::uint16_t> port = parse_port(text ? std::string_view(*text) : kDefaultPort);
  if (!port) {
    return std::move(port).error().context("SMTP_PORT must be a number");
  }
  return port;
}

}  // namespace

std::optional<std::string> optional_env(const char* name) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
  if (value == nullptr || find_invalid_utf8(value)) {
    return std::nullopt;
  }
  const std::string_view trimmed = trim(value);
  if (trimmed.empty()) {
    return std::nullopt;
  }
  // The view points into the environment's own storage, which a later change may overwrite, so the
  // caller gets a copy.
  return std::string(trimmed);
}

Result<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty()) {
    return Error("cannot parse integer from empty string");
  }
  std::string_view digits = text;
  if (digits.starts_with('+')) {
    digits.remove_prefix(1);
  }
  // Checking all characters first means that a long text with a stray letter is reported as a bad
  // digit, not as too large. A lone "+" is empty by now, and "++25" still has a sign.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_digit)) {
    return Error("invalid digit found in string");
  }
  unsigned value = 0;
  for (const char c : digits) {
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Testing after every digit keeps the sum small, so it cannot wrap however long the text is:
    // 6553 * 10 + 6 = 65536 stops here. Leading zeros leave the value at 0 and are harmless.
    if (value > 0xFFFF) {
      return Error("number too large to fit in target type");
    }
  }
  return static_cast<std::uint16_t>(value);
}

Result<SmtpConfig> read_mail_settings() {
  SmtpConfig config;
  std::optional<std::string> server = optional_env("SMTP_SERVER");
  if (!server) {
    return Error("SMTP_SERVER is required");
  }
  config.server = std::move(*server);
  Result<std::uint16_t> port = read_port();
  if (!port) {
    return std::move(port).error();
  }
  config.port = *port;
  config.username = optional_env("SMTP_USERNAME");
  config.password = optional_env("SMTP_PASSWORD");
  config.from_name = optional_env("SMTP_FROM_NAME");
  std::optional<std::string> from = optional_env("SMTP_FROM_ADDRESS");
  if (!from) {
    // Copied, not moved, because the user name stays in the result as well.
    from = config.username;
  }
  if (!from) {
    return Error("SMTP_FROM_ADDRESS is required when SMTP_USERNAME is empty");
  }
  config.from_address = std::move(*from);
  return config;
}

}  // namespace siteward
