// The run loop: one cycle at once, then pause and cycle again until an
// interrupt arrives during a pause. A cycle is never cut short: signals are
// only listened for while a pause lasts (see pause.h).
#include "cli/run_loop.h"

#include "checking/cycle.h"
#include "cli/live_ports.h"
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
  return options;
}

}  // namespace

asio::awaitable<Result<void>> run_loop(asio::io_context& io, const Args& args) {
  Result<std::unique_ptr<LivePorts>> live = LivePorts::create(io, args.timeout_seconds);
  if (!live) {
    co_return std::move(live).error();
  }
  const CyclePorts ports = (*live)->ports();
  const CycleOptions options = cycle_options(args);
  while (true) {
    const Result<void> cycle = co_await run_cycle(options, ports);
    if (!cycle) {
      log::error("{}", cycle.error().one_line());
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
