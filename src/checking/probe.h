#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>

#include "checking/ordered_probes.h"
#include "checking/outcome.h"
#include "checking/probe_kind.h"
#include "targets/response_check.h"

namespace siteward {

// The fixed pause between two attempts of one probe.
inline constexpr std::chrono::seconds kRetryPause{2};

// Waits between attempts. The real one is a timer of the running executor;
// tests put in one that only records the pauses.
class Sleeper {
 public:
  virtual ~Sleeper() = default;
  virtual asio::awaitable<void> sleep(std::chrono::milliseconds duration) = 0;
};

class TimerSleeper : public Sleeper {
 public:
  asio::awaitable<void> sleep(std::chrono::milliseconds duration) override;
};

// The real prober: each URL by the kind that `kinds` (not empty) has for its
// scheme (probe_kind_for), in up to `retries` + 1 attempts (at most 255),
// `kRetryPause` apart, until one is up; the outcome of the first up attempt,
// or else of the last. An attempt that failed for lack of a local resource
// is no verdict, and the probe ends with it. Cancelled (asio's terminal
// cancellation), a probe ends at once with a meaningless outcome. `context`,
// `sleeper` and `kinds` outlive the prober.
class SchemeProber : public Prober {
 public:
  SchemeProber(ProbeContext context, Sleeper& sleeper,
               std::span<const ProbeKind> kinds = probe_kinds());
  asio::awaitable<CheckOutcome> check(std::string_view url, const ResponseCheck& check,
                                      std::uint8_t retries) override;

 private:
  ProbeContext context_;
  Sleeper& sleeper_;
  std::span<const ProbeKind> kinds_;
};

}  // namespace siteward
