#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/time.h"

// The console logger: one line per message on standard output.
namespace siteward::log {

enum class Level { error, warn, info, debug, trace };

// The most verbose level a filter lets through; nullopt means "off".
using LevelFilter = std::optional<Level>;

// The program's own target; its INFO, WARN and ERROR lines always show.
inline constexpr std::string_view kOwnTarget = "siteward";

// The environment variable that holds the filter directives.
inline constexpr const char* kFilterVariable = "SITEWARD_LOG";

// Which targets log at which levels. A target without a directive of its own
// takes the bare level, and is off when there is none.
class Filter {
 public:
  // Reads comma-separated directives "target=level", "level" or "target"
  // (all levels of that target). Each directive that cannot be read is
  // skipped and "ignoring `{}`: {}" is appended to `warnings`.
  static Filter parse(std::string_view directives, std::vector<std::string>& warnings);

  // Puts `level` in force for exactly `target`, replacing any directive for it.
  void set(std::string_view target, LevelFilter level);

  [[nodiscard]] bool allows(std::string_view target, Level level) const;

 private:
  LevelFilter fallback_;
  std::vector<std::pair<std::string, LevelFilter>> targets_;
};

// The filter of the running program: the directives of the variable, then
// the fixed "siteward=info".
[[nodiscard]] Filter program_filter(std::string_view variable, std::vector<std::string>& warnings);

// One log line with its line feed: timestamp with microseconds and "Z", level
// right-aligned in five columns, "target:", message; ANSI colours if asked.
[[nodiscard]] std::string format_line(UtcTime time, Level level, std::string_view target,
                                      std::string_view message, bool colour);

// Writes `line` to `out` and flushes it; when that fails, says so on `err`
// and returns false. Nothing else happens: the program goes on.
bool write_line(std::FILE* out, std::FILE* err, std::string_view line);

// The ANSI codes of the log's colours, for other console output that should
// look like the log: a level's colour, dim, and back to plain.
[[nodiscard]] std::string_view level_colour(Level level);
inline constexpr std::string_view kDim = "\x1b[2m";
inline constexpr std::string_view kReset = "\x1b[0m";

// Whether colours are on, given the value of NO_COLOR (null when unset): on
// unless it is set and non-empty.
[[nodiscard]] bool colour_wanted(const char* no_color);

// Sets up the filter from SITEWARD_LOG and the colours from NO_COLOR, printing
// the warnings of the filter on standard error. Call it before any thread
// logs. Before it is called only the program's own messages are written,
// with colours.
void init();

// Whether a message of `target` at `level` would be written.
[[nodiscard]] bool enabled(std::string_view target, Level level);

// Writes one line if the filter lets it through.
void write(std::string_view target, Level level, std::string_view message);

template <typename... Args>
void error(fmt::format_string<Args...> f, Args&&... args) {
  write(kOwnTarget, Level::error, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void warn(fmt::format_string<Args...> f, Args&&... args) {
  write(kOwnTarget, Level::warn, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void info(fmt::format_string<Args...> f, Args&&... args) {
  write(kOwnTarget, Level::info, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace siteward::log
