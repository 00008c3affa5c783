#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "state/metrics.h"

namespace CLI {
class App;
}  // namespace CLI

namespace siteward {

// The parsed command line; read-only after start-up.
struct Args {
  std::filesystem::path config = "urls.md";
  std::uint64_t interval_seconds = 300;
  std::uint64_t timeout_seconds = 10;
  std::uint8_t retries = 2;
  unsigned jobs = 1;  // targets probed at once
  // The alert policy: down cycles in a row before a down alert, and the hours
  // between reminders while down (0: none).
  // With `confirm_window` N above K, K down cycles of the last N.
  std::uint8_t confirm_cycles = 1;
  std::uint8_t confirm_window = 1;
  std::uint16_t remind_every_hours = 0;
  std::filesystem::path state = ".monitor-state.json";
  bool once = false;
  bool dry_run = false;
  // The operator's tools: check the configuration, or print the state, and
  // exit; write metrics for Prometheus after every complete cycle.
  bool check = false;
  bool status = false;
  std::optional<std::filesystem::path> metrics_file;
  std::vector<MetricsLabel> metrics_labels;  // on every series of the metrics file
  unsigned cert_warn_days = 0;  // days before an https certificate expires; 0: never warn
  // The history database, the days its single checks are kept, and the
  // tools that read it: --report, and --json for --report or --status.
  std::optional<std::filesystem::path> history;
  unsigned history_days = 31;
  bool report = false;
  bool json = false;
  // Sites that tell whether this machine's own network works, and the URL
  // pinged after every cycle whose decisions were saved.
  std::vector<std::string> reference_urls;
  std::optional<std::string> heartbeat_url;
  // Several alerts of one cycle for the same recipients go out as one mail.
  bool digest = false;
  // The directory that a status page is written into after every complete
  // cycle, and its title; it needs the history.
  std::optional<std::filesystem::path> html;
  std::string html_title = "siteward";

  friend bool operator==(const Args&, const Args&) = default;
};

// How the process ends instead of running: help or version (status 0, text
// for standard output) or a usage error (status 2, text for standard error).
struct ParseExit {
  int status = 0;
  std::string out;
  std::string err;
};

// The program's command description; `invocation_name` is shown in the usage
// line. The values it reads are decimal texts and paths; `parse_args` turns
// them into an `Args`.
[[nodiscard]] std::unique_ptr<CLI::App> command(std::string_view invocation_name);

// Parses a whole argument list (the first element is the invocation name)
// without touching the process: either the record or how to end.
[[nodiscard]] std::variant<Args, ParseExit> parse_args(std::span<const std::string> argv);

// How the process ends for a usage error found after parsing: status 2, and
// `message` with the usage line on standard error.
[[nodiscard]] ParseExit usage_error(std::string_view message, std::string_view invocation_name);

// Parses the process's argument list. Prints help, version or a usage error
// and exits the process (status 0 or 2) when the command line asks for it.
[[nodiscard]] Args parse(int argc, const char* const* argv);

}  // namespace siteward
