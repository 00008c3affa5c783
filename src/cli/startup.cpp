#include "cli/startup.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <string_view>
#include <variant>

#include "cli/check.h"
#include "cli/run_loop.h"
#include "cli/status.h"
#include "common/dotenv.h"
#include "common/file.h"
#include "common/log.h"
#include "common/text.h"
#include "report/build.h"
#include "report/render.h"

namespace siteward {
namespace {

constexpr int kErrorStatus = 1;
constexpr int kRuntimeStatus = 101;

void print(std::FILE* stream, const std::string& text) {
  std::fputs(text.c_str(), stream);
  std::fflush(stream);
}

// Runs the loop as the one task of the program on the calling thread.
Result<void> drive(asio::io_context& runtime, const Args& args) {
  std::optional<Result<void>> outcome;
  asio::co_spawn(runtime, run_loop(runtime, args),
                 [&outcome](const std::exception_ptr& failure, Result<void> result) {
                   if (!failure) {
                     outcome = std::move(result);
                     return;
                   }
                   try {
                     std::rethrow_exception(failure);
                   } catch (const std::exception& e) {
                     outcome = Error(e.what()).context("unexpected failure");
                   } catch (...) {
                     outcome = Error("unknown exception").context("unexpected failure");
                   }
                 });
  runtime.run();
  if (!outcome) {
    return Error("the run loop ended without a result");
  }
  return std::move(*outcome);
}

// --check: the report on standard output, or the error report.
Result<void> run_check(asio::io_context& runtime, const Args& args) {
  Result<CheckFindings> findings = check_configuration(args, runtime);
  if (!findings) {
    return std::move(findings).error();
  }
  print(stdout, render_check(args, *findings));
  for (const std::string& warning : findings->warnings) {
    print(stderr, fmt::format("warning: {}\n", printable(warning)));
  }
  return {};
}

// --status: the table on standard output; 1 when a watched URL is down. Its
// output is read by people at a terminal or by programs through a pipe, so
// colours go only to a terminal.
int run_status(const Args& args) {
  const bool colour = log::colour_wanted(std::getenv("NO_COLOR")) && ::isatty(STDOUT_FILENO) == 1;
  Result<StatusReport> report = status_report(args, utc_now(), colour);
  if (!report) {
    print(stderr, report.error().report());
    return kErrorStatus;
  }
  print(stdout, report->table);
  print(stderr, report->warning);
  return report->exit_status;
}

// --report, and --json with --report or --status: one snapshot of the
// target file, the state file and the history, rendered.
int run_snapshot(const Args& args) {
  const SnapshotSources sources{
      .config = args.config, .state = args.state, .history = args.history};
  Result<Snapshot> snapshot = build_snapshot(sources, utc_now());
  if (!snapshot) {
    print(stderr, snapshot.error().report());
    return kErrorStatus;
  }
  print(stdout, args.json ? render_json(*snapshot) : render_report(*snapshot));
  return exit_status_of(*snapshot);
}

}  // namespace

std::unique_ptr<asio::io_context> make_runtime() {
  // One thread drives all of the program's logic; libcurl's multi interface
  // does the network work on this same context.
  auto runtime = std::make_unique<asio::io_context>(1);
  // asio builds its I/O and timer drivers on first use; a timer builds them
  // now, so that a system that refuses them is reported at start-up.
  const asio::steady_timer build_drivers(*runtime);
  return runtime;
}

Result<void> check_args(const Args& args) {
  if (args.interval_seconds == 0) {
    return Error("--interval-seconds must be greater than zero");
  }
  if (args.json && !args.report && !args.status) {
    return Error("--json needs --report or --status");
  }
  if (args.report && !args.history) {
    return Error("--report needs --history <PATH>");
  }
  return {};
}

namespace {

// SQLite keeps files of its own beside the database, under its name.
constexpr std::array<std::string_view, 4> kHistorySuffixes = {"", "-journal", "-wal", "-shm"};

// SQLite would make its journal beside a device ("/dev/null-journal") and
// write pages into it.
Result<void> check_history(const std::filesystem::path& history) {
  struct stat st {};
  if (::stat(history.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return Error(fmt::format("--history: {} is not a regular file", printable(history.string())));
  }
  return {};
}

// The metrics text would take the place of the database or of one of its
// journals.
Result<void> check_metrics_file(const std::filesystem::path& metrics,
                                const std::filesystem::path& history) {
  for (const std::string_view suffix : kHistorySuffixes) {
    if (same_file(metrics, history.string() + std::string(suffix))) {
      return Error(fmt::format("--metrics-file: {} is {}", printable(metrics.string()),
                               suffix.empty() ? "the history" : "a file of the history"));
    }
  }
  return {};
}

}  // namespace

Result<void> check_paths(const Args& args) {
  if (!args.history) {
    return {};
  }
  if (Result<void> history = check_history(*args.history); !history) {
    return history;
  }
  return args.metrics_file ? check_metrics_file(*args.metrics_file, *args.history) : Result<void>{};
}

void ignore_broken_pipes() { std::signal(SIGPIPE, SIG_IGN); }

int run_program(std::span<const std::string> argv, const RuntimeFactory& runtime_factory) {
  std::unique_ptr<asio::io_context> runtime;
  try {
    runtime = runtime_factory();
  } catch (const std::exception& e) {
    print(stderr, Error(e.what()).context("Failed building the Runtime").report());
    return kRuntimeStatus;
  }
  ignore_broken_pipes();
  load_dotenv();
  log::init();
  auto parsed = parse_args(argv);
  if (const auto* exit = std::get_if<ParseExit>(&parsed)) {
    print(stdout, exit->out);
    print(stderr, exit->err);
    return exit->status;
  }
  const Args& args = std::get<Args>(parsed);
  if (Result<void> paths = check_paths(args); !paths) {
    const ParseExit exit =
        usage_error(paths.error().message(), argv.empty() ? "siteward" : argv.front());
    print(stderr, exit.err);
    return exit.status;
  }
  Result<void> outcome = check_args(args);
  if (outcome && (args.report || args.json)) {
    return run_snapshot(args);
  }
  if (outcome && args.status) {
    return run_status(args);
  }
  if (outcome) {
    outcome = args.check ? run_check(*runtime, args) : drive(*runtime, args);
  }
  if (!outcome) {
    print(stderr, outcome.error().report());
    return kErrorStatus;
  }
  return 0;
}

}  // namespace siteward
