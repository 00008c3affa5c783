#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "checking/outcome.h"
#include "common/error.h"
#include "targets/config.h"

namespace siteward {

// Probes one URL. The real one (SchemeProber, checking/probe.h) probes by the
// kind of the URL's scheme; tests pass fakes.
class Prober {
 public:
  virtual ~Prober() = default;
  // Never fails: an unreachable URL is a down outcome. Ends soon, with any
  // outcome, once the coroutine running it is cancelled (asio's terminal
  // cancellation), and then leaves no connection open.
  // `check` says what the answer must show (the HTTP kind's options); it
  // outlives the call.
  virtual asio::awaitable<CheckOutcome> check(std::string_view url, const ResponseCheck& check,
                                              std::uint8_t retries) = 0;
};

// Takes the outcomes of a run of probes one at a time, in target order.
class OutcomeSink {
 public:
  virtual ~OutcomeSink() = default;
  // An error stops the run: no later outcome is taken.
  // `probe_time` is how long the probe of `target` took.
  virtual asio::awaitable<Result<void>> take(const MonitorTarget& target,
                                             const CheckOutcome& outcome,
                                             std::chrono::nanoseconds probe_time) = 0;
};

// Probes every target, up to `jobs` (at least 1) at once, and hands each
// outcome to `sink` strictly in target order, each only after `take` of the
// one before it has returned. A job is one probe, or the taking of the
// outcomes that a finished probe lets through, so with one job a target is
// taken before the next is probed. The first error of `sink` is returned
// once the probes still running have been cancelled and have ended.
asio::awaitable<Result<void>> probe_in_order(std::span<const MonitorTarget> targets,
                                             std::uint8_t retries, unsigned jobs, Prober& prober,
                                             OutcomeSink& sink);

}  // namespace siteward
