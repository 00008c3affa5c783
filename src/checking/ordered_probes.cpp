// Up to `jobs` workers share one run. Each takes the next target not yet
// probed, probes it and files the outcome; the worker whose outcome is the
// next one due then hands over every outcome that is ready in order, while
// the others go on probing. Outcomes that finish early wait, small, until
// their turn; only the probes in flight hold connections and buffers.
//
// Everything runs on one executor thread: the run's fields need no locks.
#include "checking/ordered_probes.h"

#include <fmt/format.h>

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace siteward {
namespace {

struct Probed {
  CheckOutcome outcome;
  std::chrono::nanoseconds probe_time;
};

struct Run {
  Run(const asio::any_io_executor& executor, std::span<const MonitorTarget> targets,
      std::uint8_t retries, Prober& prober, OutcomeSink& sink, std::size_t workers)
      : targets(targets),
        retries(retries),
        prober(prober),
        sink(sink),
        stops(workers),
        running(workers, false),
        all_done(executor, asio::steady_timer::time_point::max()) {}

  std::span<const MonitorTarget> targets;
  std::uint8_t retries;
  Prober& prober;
  OutcomeSink& sink;
  std::size_t next_to_probe = 0;
  std::size_t next_to_take = 0;
  std::map<std::size_t, Probed> finished;  // probed, not yet taken
  bool taking = false;
  std::optional<Error> failure;
  // One per worker; sized once, since a signal cannot move.
  std::vector<asio::cancellation_signal> stops;
  std::vector<bool> running;  // per worker
  asio::steady_timer all_done;

  bool stopping() const { return failure.has_value(); }

  // Keeps the first error and cancels every other worker's probe.
  void fail(Error error, std::size_t self) {
    if (!failure) {
      failure = std::move(error);
    }
    for (std::size_t i = 0; i < running.size(); ++i) {
      if (i != self && running[i]) {
        stops[i].emit(asio::cancellation_type::terminal);
      }
    }
  }

  void worker_ended(std::size_t self) {
    running[self] = false;
    if (std::ranges::none_of(running, [](bool r) { return r; })) {
      all_done.cancel();
    }
  }
};

// Hands over the outcomes that are due, in order, until one is missing.
asio::awaitable<void> take_ready(Run& run, std::size_t self) {
  if (run.taking) {
    co_return;  // the worker taking them now will also take this one
  }
  run.taking = true;
  while (!run.stopping()) {
    const auto due = run.finished.find(run.next_to_take);
    if (due == run.finished.end()) {
      break;
    }
    const Probed probed = std::move(due->second);
    run.finished.erase(due);
    const MonitorTarget& target = run.targets[run.next_to_take];
    Result<void> taken = co_await run.sink.take(target, probed.outcome, probed.probe_time);
    if (!taken) {
      run.fail(std::move(taken).error(), self);
      break;
    }
    ++run.next_to_take;
  }
  run.taking = false;
}

asio::awaitable<void> work(Run& run, std::size_t self) {
  // A cancelled probe must come back with its outcome, not an exception.
  co_await asio::this_coro::throw_if_cancelled(false);
  while (!run.stopping() && run.next_to_probe < run.targets.size()) {
    const std::size_t index = run.next_to_probe++;
    const auto started = std::chrono::steady_clock::now();
    const MonitorTarget& target = run.targets[index];
    CheckOutcome outcome = co_await run.prober.check(target.url, target.check, run.retries);
    if (run.stopping()) {
      break;
    }
    const std::chrono::nanoseconds probe_time = std::chrono::steady_clock::now() - started;
    run.finished.emplace(index, Probed{std::move(outcome), probe_time});
    co_await take_ready(run, self);
  }
}

// Runs when a worker's coroutine has ended, normally or by an exception.
struct WorkerEnded {
  Run* run;
  std::size_t self;

  void operator()(const std::exception_ptr& thrown) const {
    if (thrown) {
      run->fail(Error(fmt::format("probing stopped: {}", what(thrown))), self);
    }
    run->worker_ended(self);
  }

  static std::string what(const std::exception_ptr& thrown) {
    try {
      std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
      return e.what();
    } catch (...) {
      return "unknown exception";
    }
  }
};

}  // namespace

asio::awaitable<Result<void>> probe_in_order(std::span<const MonitorTarget> targets,
                                             std::uint8_t retries, unsigned jobs, Prober& prober,
                                             OutcomeSink& sink) {
  const auto executor = co_await asio::this_coro::executor;
  const std::size_t workers = std::min<std::size_t>(std::max(jobs, 1U), targets.size());
  Run run(executor, targets, retries, prober, sink, workers);
  for (std::size_t i = 0; i < workers; ++i) {
    run.running[i] = true;
    asio::co_spawn(executor, work(run, i),
                   asio::bind_cancellation_slot(run.stops[i].slot(), WorkerEnded{&run, i}));
  }
  while (std::ranges::any_of(run.running, [](bool r) { return r; })) {
    asio::error_code woken;
    auto token = asio::redirect_error(asio::use_awaitable, woken);
    co_await run.all_done.async_wait(token);
  }
  if (run.failure) {
    co_return std::move(*run.failure);
  }
  co_return Result<void>{};
}

}  // namespace siteward
