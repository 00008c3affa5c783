#pragma once

#include <asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "alerts/channel.h"
#include "checking/decision.h"
#include "checking/ordered_probes.h"
#include "checking/outcome.h"
#include "common/clock.h"
#include "common/error.h"
#include "common/time.h"
#include "history/history.h"
#include "targets/config.h"

namespace siteward {

// The seams of one check cycle: the probe (ordered_probes.h), the alert
// channels (alerts/channel.h) and the clock (common/clock.h). The run loop
// passes the real ones; tests pass fakes.

// What the cycle recorded for one target, after its alert (if any) went out.
struct TargetResult {
  const MonitorTarget& target;
  const CheckOutcome& outcome;
  std::chrono::nanoseconds probe_time;
  bool changed;  // from up (or never seen) to down, or from down to up
  UtcTime checked;
  std::optional<UtcTime> down_since{};  // while down, where the record knows it
  bool down_alert = false;              // a down alert or reminder went out for it
};

// Told of every target a cycle records, in file order. In an offline cycle
// (see run_cycle) nothing is recorded, and each target is told as its stored
// record has it (never seen: up), unchanged, with this cycle's probe time.
class CycleObserver {
 public:
  virtual ~CycleObserver() = default;
  virtual void recorded(const TargetResult& result) = 0;
  // Whether the references answered, before any target is probed; only
  // called when references are configured.
  virtual void network_checked(bool /*up*/) {}
};

// Takes the checks of a cycle once its state file is saved, whole or in
// part: what was saved is what it gets. One check per URL, in file order;
// of entries sharing a URL, the last one's, as the state file keeps it.
class HistorySink {
 public:
  virtual ~HistorySink() = default;
  // Never fails the cycle: a history that cannot be written is the sink's
  // to report.
  virtual void write(std::span<const CheckRecord> checks) = 0;
};

struct CyclePorts {
  Prober& prober;
  ChannelFactory& channels;
  Clock& clock;
  CycleObserver* observer = nullptr;  // none unless metrics are written
  // Set, on the cycle's thread, when the program is asked to end: the cycle
  // then stops before the next target's turn and fails with "shutdown
  // requested", keeping what it committed.
  const bool* stop = nullptr;
  HistorySink* history = nullptr;  // none unless a history is kept
};

// What one cycle reads, and how it probes and announces.
struct CycleOptions {
  std::filesystem::path config = "urls.md";
  std::filesystem::path state = ".monitor-state.json";
  std::uint8_t retries = 2;  // further attempts of a failed probe
  bool dry_run = false;      // decide and log, but mail nothing
  unsigned jobs = 1;         // targets probed at once; results still go in file order
  AlertPolicy policy;
  // Warn this many days before an https certificate expires (0: never, and
  // the state file remembers no warning).
  unsigned cert_warn_days = 0;
  // Sites that tell whether this machine's network works (network_check.h);
  // none: the network is taken to work.
  std::vector<std::string> references{};
  // Two or more alerts of the cycle (certificate warnings included) for the
  // same recipients go out as one digest mail, after every target's turn.
  bool digest = false;
  // The pause between cycles, and the longest pause between two that is no
  // gap in checking (continuity.h).
  std::uint64_t interval_seconds = 300;
  UtcTime::duration gap_limit = UtcTime::duration::max();
  // Keep the cycles' trail in the state file, for what tells a gap in
  // checking from a long cycle (the alert policy, a history, the page); a
  // file that has one keeps it anyway.
  bool keep_trail = false;
};

// How a cycle that did not fail ended: its decisions saved, or offline (no
// reference answered, so nothing was decided and no record changed; only a
// kept trail of the cycles is saved).
enum class CycleEnd { saved, offline };

// One pass over the target file: probe every target, log each result and
// announce each change of state in file order, save the state. The first
// error ends the cycle; the targets committed before it (their alerts sent)
// are still saved, while the one that failed and those after it keep their
// old records, so their changes are found, and announced, again by the next
// cycle. An alert that fails on every channel of its target is such an
// error; one that fails on some channels only is not: the target is
// recorded with those channels owed, and the next cycle sends it again on
// them alone, before anything new.
// A probe that fails for lack of a local resource (descriptors, memory) is
// such an error, never a target's DOWN. Nothing is thrown: an exception from
// inside the cycle becomes its error, and then nothing is saved.
// With references, they are probed first; when none answers the cycle is
// offline: the targets are still probed and their lines logged, but no
// alert, count or record comes of them: an offline cycle neither counts nor
// breaks a count.
asio::awaitable<Result<CycleEnd>> run_cycle(const CycleOptions& options, CyclePorts ports);

}  // namespace siteward
