#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "targets/config.h"

namespace siteward {

// The value of the environment variable `name`, trimmed; nothing when it is
// unset, not valid UTF-8, or blank.
[[nodiscard]] std::optional<std::string> optional_env(const char* name);

// Parses a port as written: an optional "+" and decimal digits, 0 to 65535,
// nothing else (no blanks). The error text says why the text is no port.
[[nodiscard]] Result<std::uint16_t> parse_port(std::string_view text);

// Whether `name` may follow EHLO: a domain (letters, digits and hyphens in
// dot-separated labels) or an address literal in brackets.
[[nodiscard]] bool is_helo_name(std::string_view name);

// Reads the SMTP_* variables of the process environment into the mail
// settings, or returns the first problem found, SMTP_SERVER first.
[[nodiscard]] Result<SmtpConfig> read_mail_settings();

}  // namespace siteward
