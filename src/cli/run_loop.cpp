// The run loop: one cycle at once, then pause and cycle again until an
// interrupt arrives during a pause. A SIGTERM during a cycle (or a Ctrl-C
// before the first pause, while nothing else catches it) ends the program
// too, but only between two targets' turns, once what the cycle committed is
// saved; a Ctrl-C during a later cycle is dropped (see pause.h).
#include "cli/run_loop.h"

#include <array>
#include <asio/signal_set.hpp>
#include <chrono>
#include <csignal>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "checking/continuity.h"
#include "checking/cycle.h"
#include "checking/heartbeat.h"
#include "cli/history_recorder.h"
#include "cli/live_ports.h"
#include "cli/metrics_recorder.h"
#include "cli/pause.h"
#include "common/descriptors.h"
#include "common/log.h"
#include "history/time_split.h"
#include "report/build.h"
#include "report/page_files.h"

namespace siteward {
namespace {

// As many checks at once as asked, or as the descriptors allow.
unsigned jobs_that_fit(unsigned jobs) {
  const std::uint64_t limit = raise_descriptor_limit();
  const unsigned fit = jobs_within(jobs, limit, open_descriptors());
  if (fit < jobs) {
    log::info("checking {} URLs at once instead of {}: only {} file descriptors may be open", fit,
              jobs, limit);
  }
  return fit;
}

CycleOptions cycle_options(const Args& args) {
  CycleOptions options;
  options.config = args.config;
  options.state = args.state;
  options.retries = args.retries;
  options.dry_run = args.dry_run;
  options.jobs = jobs_that_fit(args.jobs);
  options.policy.confirm_cycles = args.confirm_cycles;
  options.policy.confirm_window = std::max(args.confirm_window, args.confirm_cycles);
  options.policy.remind_every = std::chrono::hours(args.remind_every_hours);
  options.interval_seconds = args.interval_seconds;
  options.gap_limit = gap_limit(args.interval_seconds);
  options.keep_trail = options.policy.keeps_history() || args.history || args.html;
  options.cert_warn_days = args.cert_warn_days;
  options.references = args.reference_urls;
  options.digest = args.digest;
  return options;
}

// Listens, while one cycle runs, for the signals that end the program then;
// what it hears sets the flag the cycle looks at between targets. Dropping
// it gives the signals back their default action.
class CycleSignals {
 public:
  CycleSignals(const asio::any_io_executor& executor, bool with_sigint)
      : state_(std::make_shared<State>(executor)) {
    asio::error_code ignored;
    state_->signals.add(SIGTERM, ignored);
    if (with_sigint) {
      state_->signals.add(SIGINT, ignored);
    }
    state_->signals.async_wait(
        [state = state_](const asio::error_code& error, int /*signal*/) { state->heard = !error; });
  }
  ~CycleSignals() {
    asio::error_code ignored;
    state_->signals.cancel(ignored);
    state_->signals.clear(ignored);
  }
  CycleSignals(const CycleSignals&) = delete;
  CycleSignals& operator=(const CycleSignals&) = delete;

  [[nodiscard]] const bool* heard() const { return &state_->heard; }

 private:
  struct State {
    explicit State(const asio::any_io_executor& executor) : signals(executor) {}
    asio::signal_set signals;
    bool heard = false;
  };
  // Shared with the handler, which may run after this object is gone.
  std::shared_ptr<State> state_;
};

// A metrics file that cannot be written costs its readers fresh figures, not
// the cycle: the state is already saved and the alerts are out. A mistyped
// path must not cost the operator the files siteward itself reads.
// After a failed cycle too, so that the failure, and the mails that could
// not go out, are seen while they last.
void publish_metrics(MetricsRecorder& recorder, const Args& args,
                     std::optional<std::chrono::nanoseconds> cycle_time,
                     const HistoryRecorder* history) {
  const UtcTime now = utc_now();
  MetricsSnapshot snapshot =
      cycle_time ? recorder.end_cycle(*cycle_time, now) : recorder.fail_cycle();
  snapshot.labels = args.metrics_labels;
  if (history != nullptr) {
    snapshot.history = history_metrics(*history, snapshot, now);
  }
  const std::array<KeptFile, 2> keep = {KeptFile{args.config, "the target file"},
                                        KeptFile{args.state, "the state file"}};
  if (Result<void> saved = save_metrics(*args.metrics_file, snapshot, keep); !saved) {
    log::error("{}", saved.error().one_line());
  }
}

// Like the metrics, a page that cannot be written costs its readers a fresh
// page, never the cycle. It is drawn from the files the cycle has just saved.
void publish_status_page(const Args& args) {
  const SnapshotSources sources{
      .config = args.config, .state = args.state, .history = args.history};
  Result<Snapshot> snapshot = build_snapshot(sources, utc_now());
  if (!snapshot) {
    log::error("status page not written: {}", snapshot.error().one_line());
    return;
  }
  const std::array<KeptFile, 3> keep = {KeptFile{args.config, "the target file"},
                                        KeptFile{args.state, "the state file"},
                                        KeptFile{*args.history, "the history"}};
  const PageSettings page{.title = args.html_title, .refresh_seconds = args.interval_seconds};
  if (Result<void> written = write_status_page(*args.html, *snapshot, page, keep); !written) {
    log::error("{}", written.error().one_line());
  }
}

std::optional<HistoryRecorder> history_of(const Args& args) {
  if (!args.history) {
    return std::nullopt;
  }
  return HistoryRecorder(HistoryWrite{.path = *args.history,
                                      .longest_span = longest_span_for(args.interval_seconds),
                                      .keep_days = args.history_days});
}

// A heartbeat that fails is the watcher's business: it notices the silence.
// It never fails the cycle, whose results are saved by now.
asio::awaitable<void> send_heartbeat_of_cycle(HttpClient& client, const std::string& url,
                                              MetricsRecorder* metrics) {
  const Result<void> sent = co_await send_heartbeat(client, url);
  if (!sent) {
    log::warn("{}", sent.error().one_line());
  }
  if (metrics != nullptr) {
    metrics->count_heartbeat(sent.ok());
    // cppcheck-suppress missingReturn ; a coroutine that ends returns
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
    metrics.emplace(real.channels);
    if (args.heartbeat_url) {
      metrics->watch_heartbeat();
    }
  }
  CyclePorts ports =
      metrics ? CyclePorts{real.prober, metrics->channels(), real.clock, &*metrics} : real;
  std::optional<HistoryRecorder> history = history_of(args);
  ports.history = history ? &*history : nullptr;
  const CycleOptions options = cycle_options(args);
  for (bool paused = false;; paused = true) {
    if (metrics) {
      metrics->begin_cycle();
    }
    const auto started = std::chrono::steady_clock::now();
    const CycleSignals signals(io.get_executor(), !paused);
    ports.stop = signals.heard();
    const Result<CycleEnd> cycle = co_await run_cycle(options, ports);
    // Not after a failed or an offline cycle, nor with a shutdown waiting.
    if (cycle && *cycle == CycleEnd::saved && args.heartbeat_url && !*signals.heard()) {
      MetricsRecorder* counter = metrics ? &*metrics : nullptr;
      co_await send_heartbeat_of_cycle((*live)->http_client(), *args.heartbeat_url, counter);
    }
    if (*signals.heard()) {
      log::info("shutdown requested");
      co_return Result<void>{};
    }
    if (!cycle) {
      log::error("{}", cycle.error().one_line());
    }
    if (metrics) {
      const std::optional<std::chrono::nanoseconds> length =
          cycle ? std::optional(std::chrono::steady_clock::now() - started) : std::nullopt;
      publish_metrics(*metrics, args, length, history ? &*history : nullptr);
    }
    if (cycle && args.html) {
      publish_status_page(args);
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
