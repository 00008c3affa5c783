/*
 * Loads a target file in stages that each stop at the first error: read the bytes, check the
 * encoding, apply the settings lines, read the settings back from the environment, then parse the
 * entries. Loading only the targets shares the reading stage and skips everything that touches the
 * environment.
 */
#include "targets/config.h"

#include <fmt/format.h>

#include <utility>

#include "common/file.h"
#include "common/text.h"
#include "targets/channel_settings.h"
#include "targets/mail_settings.h"
#include "targets/settings_lines.h"
#include "targets/target_parser.h"

namespace siteward {
namespace {

Result<std::string> read_config_text(const std::filesystem::path& path) {
  Result<std::string> text = read_file(path);
  if (text) {
    // An encoding error replaces the text in the same result, so the branch below adds the file's
    // path to both kinds of failure.
    if (auto why = utf8_error(*text)) {
      text = Error(std::move(*why));
    }
  }
  if (!text) {
    return std::move(text).error().context(
        fmt::format("failed to read config file {}", path.string()));
  }
  return text;
}

}  // namespace

Result<Config> load_config(const std::filesystem::path& path) {
  Result<std::string> text = read_config_text(path);
  if (!text) {
    return std::move(text).error();
  }
  return parse_config(*text, path.string());
}

Result<std::vector<MonitorTarget>> load_targets(const std::filesystem::path& path) {
  Result<std::string> text = read_config_text(path);
  if (!text) {
    return std::move(text).error();
  }
  return parse_targets(*text, path.string());
}

Result<Config> parse_config(std::string_view text, std::string_view source) {
  // Must come before the two readers, which take their values from the environment and would
  // otherwise miss what the file sets.
  if (Result<void> applied = apply_settings_lines(text); !applied) {
    return std::move(applied).error();
  }
  Result<SmtpConfig> smtp = read_mail_settings();
  if (!smtp) {
    return std::move(smtp).error();
  }
  Result<ChannelConfig> channels = read_channel_settings();
  if (!channels) {
    return std::move(channels).error();
  }
  // The entries are parsed from the same full text, settings lines included. By now the
  // environment has already changed, even if an entry then fails.
  Result<std::vector<MonitorTarget>> targets = parse_targets(text, source);
  if (!targets) {
    return std::move(targets).error();
  }
  return Config{std::move(*smtp), std::move(*targets), std::move(*channels)};
}

}  // namespace siteward
