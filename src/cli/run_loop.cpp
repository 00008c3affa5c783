// The run loop: one cycle at once, then pause and cycle again until an
// interrupt arrives during a pause. A cycle is never cut short: signals are
// only listened for while a pause lasts (see pause.h).
#include "cli/run_loop.h"

#include <array>
#include <chrono>
#include <optional>

#include "checking/cycle.h"
#include "cli/live_ports.h"
#include "cli/metrics_recorder.h"
#include "cli/pause.h"
#include "common/log.h"

namespace siteward {
namespace {

CycleOptions cycle_options(const Args& args) {
  CycleOptions options;
  options.config = args.config;
  options.state = args.state;
  options.retries = args.retries;
  options.dry_run = args.dry_run;
  options.jobs = args.jobs;
  options.policy.confirm_cycles = args.confirm_cycles;
  options.policy.remind_every = std::chrono::hours(args.remind_every_hours);
  options.cert_warn_days = args.cert_warn_days;
  return options;
}

// A metrics file that cannot be written costs its readers fresh figures, not
// the cycle: the state is already saved and the alerts are out. A mistyped
// path must not cost the operator the files siteward itself reads.
void publish_metrics(MetricsRecorder& recorder, const Args& args,
                     std::chrono::nanoseconds cycle_time) {
  const MetricsSnapshot snapshot = recorder.end_cycle(cycle_time, utc_now());
  const std::array<KeptFile, 2> keep = {KeptFile{args.config, "the target file"},
                                        KeptFile{args.state, "the state file"}};
  if (Result<void> saved = save_metrics(*args.metrics_file, snapshot, keep); !saved) {
    log::error("{}", saved.error().one_line());
  }
}

}  // namespace

asio::awaitable<Result<void>> run_loop(asio::io_context& io, const Args& args) {
  Result<std::unique_ptr<LivePorts>> live = LivePorts::create(io, args.timeout_seconds);
  if (!live) {
    co_return std::move(live).error();
  }
  const CyclePorts real = (*live)->ports();
  std::optional<MetricsRecorder> metrics;
  if (args.metrics_file) {
    metrics.emplace(real.mail);
  }
  const CyclePorts ports =
      metrics ? CyclePorts{real.prober, metrics->mail(), real.clock, &*metrics} : real;
  const CycleOptions options = cycle_options(args);
  while (true) {
    if (metrics) {
      metrics->begin_cycle();
    }
    const auto started = std::chrono::steady_clock::now();
    const Result<void> cycle = co_await run_cycle(options, ports);
    if (!cycle) {
      log::error("{}", cycle.error().one_line());
    } else if (metrics) {
      publish_metrics(*metrics, args, std::chrono::steady_clock::now() - started);
    }
    if (args.once) {
      co_return Result<void>{};
    }
    log::info("sleeping for {} seconds", args.interval_seconds);
    const Result<PauseEnd> end = co_await pause(args.interval_seconds);
    if (!end) {
      co_return end.error();
    }
    if (*end == PauseEnd::interrupted) {
      log::info("shutdown requested");
      co_return Result<void>{};
    }
  }
}

}  // namespace siteward
