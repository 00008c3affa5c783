/*
 * Decides which messages are logged and prints each as one line on standard output. init replaces
 * the shared settings, a filter and a colour switch; write asks the filter first, then takes the
 * time, formats the line and prints it. The settings have no lock, which is why init must come
 * before other threads log. Directives that cannot be read do not stop the setup but are collected
 * as warnings, and a line that cannot be printed is reported on standard error and dropped.
 */
#include "common/log.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "common/text.h"

namespace siteward::log {
namespace {

// The order matters: after "off" the names follow the enumerators of Level, so index i stands for
// level i - 1. "info" at index 3 is Level 2.
constexpr std::array<std::string_view, 6> kLevelNames = {"off",  "error", "warn",
                                                         "info", "debug", "trace"};

std::string_view trim_blanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) {
    return {};
  }
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The result has two layers: an outer nullopt means the text is no level at all, while a present
// but empty LevelFilter means "off".
std::optional<LevelFilter> parse_level(std::string_view text) {
  for (std::size_t i = 0; i < kLevelNames.size(); ++i) {
    if (equals_ascii_nocase(text, kLevelNames[i])) {
      return i == 0 ? LevelFilter{} : LevelFilter{static_cast<Level>(i - 1)};
    }
  }
  return std::nullopt;
}

bool is_target_name(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    // The cast is needed because isalnum is undefined for negative values, which a plain char can
    // have for bytes above 127.
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-' || c == ':' ||
           c == '.';
  });
}

std::string level_error(std::string_view text) {
  return fmt::format(
      R"(invalid level `{}`: expected one of "off", "error", "warn", "info", "debug", "trace")",
      text);
}

std::string_view level_label(Level level) {
  constexpr std::array<std::string_view, 5> kLabels = {"ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
  return kLabels.at(static_cast<std::size_t>(level));
}

// "2025-03-01T08:15:42.123456Z": always six digits, unlike the RFC 3339 texts
// elsewhere, so that log lines line up.
std::string format_timestamp(UtcTime time) {
  using namespace std::chrono;
  // floor rounds towards the past even before 1970, so the time of day left after taking off the
  // day is not negative.
  const auto micros = floor<microseconds>(time);
  const auto day = floor<days>(micros);
  const year_month_day date{day};
  const hh_mm_ss clock{micros - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count(),
                     clock.subseconds().count());
}

struct Settings {
  Filter filter;
  bool colour = true;
};

// Built on first use, so logging works without init and does not depend on the order in which
// static objects of other files are set up.
Settings& settings() {
  static Settings instance = [] {
    Settings s;
    s.filter.set(kOwnTarget, Level::info);
    return s;
  }();
  return instance;
}

}  // namespace

Filter Filter::parse(std::string_view directives, std::vector<std::string>& warnings) {
  Filter filter;
  std::size_t start = 0;
  // With "<=" an empty text, or one ending in a comma, gives one last empty directive, which is
  // skipped. After the last piece `start` is size + 1, which ends the loop.
  while (start <= directives.size()) {
    const std::size_t end = std::min(directives.find(',', start), directives.size());
    const std::string_view directive = trim_blanks(directives.substr(start, end - start));
    start = end + 1;
    if (directive.empty()) {
      continue;
    }
    const std::size_t equals = directive.find('=');
    if (equals == std::string_view::npos) {
      // Levels are tried before target names, so "info" alone sets the fallback and not a target
      // called "info". With "warn,net=debug", net logs up to debug and other targets up to warn.
      if (const auto level = parse_level(directive)) {
        filter.fallback_ = *level;
      } else if (is_target_name(directive)) {
        filter.set(directive, Level::trace);
      } else {
        warnings.push_back(fmt::format("ignoring `{}`: invalid filter directive", directive));
      }
      continue;
    }
    const std::string_view target = directive.substr(0, equals);
    const std::string_view level_text = directive.substr(equals + 1);
    // Only the ends of the whole directive were trimmed, so "net = debug" fails here: its target
    // is "net " with the blank.
    if (!is_target_name(target) || level_text.find('=') != std::string_view::npos) {
      warnings.push_back(fmt::format("ignoring `{}`: invalid filter directive", directive));
    } else if (const auto level = parse_level(level_text)) {
      filter.set(target, *level);
    } else {
      warnings.push_back(fmt::format("ignoring `{}`: {}", directive, level_error(level_text)));
    }
  }
  return filter;
}

void Filter::set(std::string_view target, LevelFilter level) {
  const auto found = std::ranges::find(targets_, target, &decltype(targets_)::value_type::first);
  if (found != targets_.end()) {
    found->second = level;
  } else {
    targets_.emplace_back(target, level);
  }
}

bool Filter::allows(std::string_view target, Level level) const {
  const auto found = std::ranges::find(targets_, target, &decltype(targets_)::value_type::first);
  // An entry for the target decides even when it says "off"; the fallback counts only if there is
  // no entry. With "info,net=off" net stays silent.
  const LevelFilter limit = found != targets_.end() ? found->second : fallback_;
  // Levels grow from error to trace, so a limit of warn lets error and warn through.
  return limit.has_value() && level <= *limit;
}

Filter program_filter(std::string_view variable, std::vector<std::string>& warnings) {
  Filter filter = Filter::parse(variable, warnings);
  // Comes after the parsing so that it replaces whatever the variable says for this target:
  // "siteward=off" and "siteward=debug" both end up as info.
  filter.set(kOwnTarget, Level::info);
  return filter;
}

std::string format_line(UtcTime time, Level level, std::string_view target,
                        std::string_view message, bool colour) {
  const std::string timestamp = format_timestamp(time);
  // A message carries text from files and the environment (a URL, a
  // recipient); a tab in it does no harm.
  const std::string text = printable(message, "\t");
  if (!colour) {
    return fmt::format("{} {:>5} {}: {}\n", timestamp, level_label(level), target, text);
  }
  // The label is padded between the colour codes; padding the coloured text would count the escape
  // bytes as columns.
  return fmt::format("{}{}{} {}{:>5}{} {}{}:{} {}\n", kDim, timestamp, kReset, level_colour(level),
                     level_label(level), kReset, kDim, target, kReset, text);
}

bool write_line(std::FILE* out, std::FILE* err, std::string_view line) {
  const std::size_t written = std::fwrite(line.data(), 1, line.size(), out);
  // A short line may only reach the buffer in fwrite, so an error such as a full disk can first
  // show up in the flush.
  if (written == line.size() && std::fflush(out) == 0) {
    return true;
  }
  // Saved at once, because the calls below may change errno.
  const int cause = errno;
  std::clearerr(out);
  std::fputs(fmt::format("failed printing to stdout: {}\n", std::strerror(cause)).c_str(), err);
  return false;
}

std::string_view level_colour(Level level) {
  constexpr std::array<std::string_view, 5> kColours = {"\x1b[31m", "\x1b[33m", "\x1b[32m",
                                                        "\x1b[34m", "\x1b[35m"};
  return kColours.at(static_cast<std::size_t>(level));
}

bool colour_wanted(const char* no_color) { return no_color == nullptr || *no_color == '\0'; }

void init() {
  const char* variable = std::getenv(kFilterVariable);
  std::vector<std::string> warnings;
  // An unset variable is read as empty text, as a string_view must not be made from a null
  // pointer.
  settings().filter = program_filter(variable == nullptr ? "" : variable, warnings);
  settings().colour = colour_wanted(std::getenv("NO_COLOR"));
  for (const std::string& warning : warnings) {
    // Written directly and not through the log, so the new filter cannot hide them.
    std::fputs((warning + "\n").c_str(), stderr);
  }
}

bool enabled(std::string_view target, Level level) {
  return settings().filter.allows(target, level);
}

void write(std::string_view target, Level level, std::string_view message) {
  // Checked first, so a message that is filtered out costs neither a look at the clock nor any
  // formatting of the line.
  if (!enabled(target, level)) {
    return;
  }
  const auto now =
      std::chrono::time_point_cast<UtcTime::duration>(std::chrono::system_clock::now());
  write_line(stdout, stderr, format_line(now, level, target, message, settings().colour));
}

}  // namespace siteward::log
