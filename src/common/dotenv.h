#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace siteward {

// One variable read from a ".env" file.
struct EnvEntry {
  std::string key;
  std::string value;

  friend bool operator==(const EnvEntry&, const EnvEntry&) = default;
};

// Reads a variable of the process environment; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// Reads the text of a ".env" file and returns the variables of the lines
// before the first line that cannot be read (all of them if there is none).
// Accepted: KEY=VALUE, blank lines, "#" comments, an optional "export "
// prefix; unquoted values are trimmed and end at " #"; single-quoted values
// are literal; double-quoted values take backslash escapes and may span lines.
// "$VAR" and "${VAR}" in unquoted and double-quoted values expand from
// `environment` first, then from earlier lines, else to nothing. A value
// longer than 64 KiB, expanded or not, or one that takes all values past
// 1 MiB together, cannot be read either.
[[nodiscard]] std::vector<EnvEntry> parse_dotenv(std::string_view text,
                                                 const EnvLookup& environment);

// The first ".env" in `start` or one of its parents.
[[nodiscard]] std::optional<std::filesystem::path> find_dotenv(const std::filesystem::path& start);

// Sets each variable that is not set yet: a variable already set wins.
void apply_env(std::span<const EnvEntry> entries);

// Loads the first ".env" found from `start` upward into the environment.
// Every problem (no file, unreadable, a bad line) is silently ignored.
void load_dotenv(const std::filesystem::path& start);

// The same from the working directory.
void load_dotenv();

}  // namespace siteward
