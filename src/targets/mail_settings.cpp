/*
 * Builds an SmtpConfig from the SMTP_* environment variables and stops at the first problem. The
 * port is read untrimmed and judged by parse_port; the other variables go through optional_env,
 * which turns blank values into unset ones. Nothing is cached, so each call sees the environment
 * as it is at that moment.
 */
#include "targets/mail_settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "common/text.h"

namespace siteward {
namespace {

constexpr std::string_view kDefaultPort = "587";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_letter_or_digit(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// What an IPv4 or IPv6 address literal ("IPv6:2001:db8::1") is made of.
bool is_literal_char(char c) { return is_letter_or_digit(c) || c == ':' || c == '.'; }

// A label of a domain: 1 to 63 letters, digits and inner hyphens.
bool is_domain_label(std::string_view label) {
  return !label.empty() && label.size() <= 63 && !label.starts_with('-') && !label.ends_with('-') &&
         std::ranges::all_of(label, [](char c) { return is_letter_or_digit(c) || c == '-'; });
}

// SMTP_PORT is taken verbatim: a blank around the number is a mistake the
// operator should hear about, not something to paper over.
std::optional<std::string> raw_port_text() {
  const char* value = std::getenv("SMTP_PORT");  // NOLINT(concurrency-mt-unsafe)
  if (value == nullptr || find_invalid_utf8(value)) {
    return std::nullopt;
  }
  // An empty value is kept, so a variable that is set but empty reaches parse_port and is an
  // error; it does not fall back to 587.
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
  // A lone "+" leaves no digits, and "++25" still holds a sign, since just one was stripped; both
  // are refused here.
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_digit)) {
    return Error("invalid digit found in string");
  }
  unsigned value = 0;
  for (const char c : digits) {
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked after each digit, so the value never goes above 655359 (65535 * 10 + 9) and cannot
    // wrap, however long the text is. Leading zeros do no harm: "0587" gives 587.
    if (value > 0xFFFF) {
      return Error("number too large to fit in target type");
    }
  }
  return static_cast<std::uint16_t>(value);
}

bool is_helo_name(std::string_view name) {
  if (name.size() > 2 && name.starts_with('[') && name.ends_with(']')) {
    return std::ranges::all_of(name.substr(1, name.size() - 2), is_literal_char);
  }
  if (name.empty() || name.size() > 255) {
    return false;
  }
  std::size_t start = 0;
  // The `<=` matters for a trailing dot: "a." has size 2, so start becomes 2 and one more, empty
  // label is looked at and refused. After a last label without a dot, end is the size, start
  // passes it and the loop ends.
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find('.', start), name.size());
    if (!is_domain_label(name.substr(start, end - start))) {
      return false;
    }
    start = end + 1;
  }
  return true;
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
    // Copied, not moved: the user name stays in the config as the login as well.
    from = config.username;
  }
  if (!from) {
    return Error("SMTP_FROM_ADDRESS is required when SMTP_USERNAME is empty");
  }
  config.from_address = std::move(*from);
  config.helo_name = optional_env("SMTP_HELO_NAME");
  if (config.helo_name && !is_helo_name(*config.helo_name)) {
    return Error(
        "SMTP_HELO_NAME must be a domain name such as mail.example.com or an address literal "
        "such as [192.0.2.1]");
  }
  return config;
}

}  // namespace siteward
