#pragma once

#include <fmt/format.h>

#include <string_view>
#include <utility>

// The console logger: one line per message on standard output.
namespace siteward::log {

enum class Level { error, warn, info, debug, trace };

// The program's own target; its INFO, WARN and ERROR lines always show.
inline constexpr std::string_view kOwnTarget = "siteward";

// Sets up the filter from SITEWARD_LOG and the colours from NO_COLOR. Before
// it is called only the program's own messages are written, with colours.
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
