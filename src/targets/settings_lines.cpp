/*
 * Finds the channel settings written as NAME=value lines in a target file's text and puts them
 * into the process environment. A single line reader decides what counts as a settings line and
 * what it yields, so the yes-or-no test and the collected list agree. Applying goes over the
 * collected list twice, first checking, then setting, so an unusable value stops the call before
 * the environment changes.
 */
#include "targets/settings_lines.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>  // setenv (POSIX)
#include <optional>
#include <system_error>

#include "alerts/setting_names.h"
#include "common/text.h"

namespace siteward {
namespace {

std::optional<SettingLine> read_setting(std::string_view line) {
  line = trim_start(line);
  if (line.starts_with('#')) {
    // One "#" is dropped, so "# SMTP_PORT=25" is a setting, while "## SMTP_PORT=25" still begins
    // with "#" and matches no name.
    line = trim_start(line.substr(1));
  }
  // No name is a prefix of another followed by "=", so at most one matches.
  for (const std::string_view name : channel_setting_names()) {
    if (line.starts_with(name) && line.substr(name.size()).starts_with('=')) {
      return SettingLine{name, std::string(trim(line.substr(name.size() + 1)))};
    }
  }
  return std::nullopt;
}

Result<void> check_settable(const SettingLine& setting) {
  // setenv takes a C string, so "a\0b" would be stored as "a" without an error.
  if (setting.value.find('\0') != std::string::npos) {
    return Error(fmt::format(
        "cannot set {} from the target file: its value contains a NUL character", setting.name));
  }
  return {};
}

Result<void> set_variable(const SettingLine& setting) {
  const std::string name(setting.name);
  // The program's logic runs on one thread, and nothing else reads the
  // environment while the target file is being loaded.
  if (setenv(name.c_str(), setting.value.c_str(), 1) != 0) {  // NOLINT(concurrency-mt-unsafe)
    // errno is read first, before a later library call can overwrite it.
    const std::error_code error(errno, std::generic_category());
    return Error(error.message()).context(fmt::format("cannot set {} from the target file", name));
  }
  return {};
}

}  // namespace

bool is_settings_line(std::string_view line) { return read_setting(line).has_value(); }

std::vector<SettingLine> find_settings_lines(std::string_view text) {
  std::vector<SettingLine> settings;
  for_each_line(text, [&settings](std::string_view line) {
    if (auto setting = read_setting(line)) {
      settings.push_back(std::move(*setting));
    }
  });
  return settings;
}

Result<void> apply_settings_lines(std::string_view text) {
  const std::vector<SettingLine> settings = find_settings_lines(text);
  for (const SettingLine& setting : settings) {
    if (Result<void> ok = check_settable(setting); !ok) {
      return ok;
    }
  }
  for (const SettingLine& setting : settings) {
    if (Result<void> ok = set_variable(setting); !ok) {
      return ok;
    }
  }
  return {};
}

}  // namespace siteward
