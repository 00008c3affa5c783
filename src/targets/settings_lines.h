#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace siteward {

// One "SMTP_...=value" (or WEBHOOK_URL, WEBHOOK_FORMAT, ALERT_COMMAND) line
// of the target file: a setting of a channel (alerts/setting_names.h).
struct SettingLine {
  std::string_view name;  // one of channel_setting_names()
  std::string value;      // trimmed
};

// The settings lines of `text` in file order. A settings line starts, after
// leading whitespace and at most one "#" (and whitespace after it), with a
// variable name directly followed by "=", in exact case.
[[nodiscard]] std::vector<SettingLine> find_settings_lines(std::string_view text);

// Whether `line` is a settings line, as find_settings_lines reads one.
[[nodiscard]] bool is_settings_line(std::string_view line);

// Puts every settings line of `text` into the process environment, in file
// order, so the later of two lines for one variable wins. Sets nothing and
// returns an error naming the variable when a value cannot be held by the
// environment (it contains a NUL character).
[[nodiscard]] Result<void> apply_settings_lines(std::string_view text);

}  // namespace siteward
