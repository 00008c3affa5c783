#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "checking/outcome.h"
#include "common/time.h"
#include "state/state_file.h"

namespace siteward {

// The alert that a target's outcome calls for: the change to down, the change
// back to up, or the down alert again while the target stays down.
enum class AlertKind { down, online, reminder };

// "down", "online" or "reminder": the kind as log lines name it.
[[nodiscard]] std::string_view alert_kind_name(AlertKind kind);

// How changes are announced. The defaults announce every change between up
// and down once, when the probe first sees it, and keep no more than the
// outcome in the record.
struct AlertPolicy {
  // The down alert is due once `confirm_cycles` of the last `confirm_window`
  // cycles were down; a window no longer than the count means that many down
  // outcomes in a row.
  std::uint8_t confirm_cycles = 1;
  std::uint8_t confirm_window = 1;
  std::chrono::hours remind_every{0};  // 0: no reminders

  // Whether records carry the members the policy needs (failures,
  // down_since, last_alert); with the defaults they carry none.
  [[nodiscard]] bool keeps_history() const {
    return confirm_cycles > 1 || remind_every.count() > 0;
  }
  // Whether the count is "K of the last N" rather than "K in a row".
  [[nodiscard]] bool windowed() const { return confirm_window > confirm_cycles; }

  bool operator==(const AlertPolicy&) const = default;
};

// What the cycle does about one probed target.
struct Decision {
  UrlState record;                   // replaces the stored record of the URL
  std::optional<AlertKind> alert{};  // the alert due, if any
  // Since when the target has been down, where known, for the reminder, the
  // back-online alert and the line that says the target is up again.
  std::optional<UtcTime> down_since{};
  // Down outcomes that this up outcome ended before they were confirmed (the
  // blip recovered without an alert); 0 otherwise.
  std::uint32_t recovered_failures = 0;
  // Down outcomes counted before a gap in checking, which no longer count;
  // 0 otherwise.
  std::uint32_t discarded_failures = 0;

  bool operator==(const Decision&) const = default;
};

// How this target's turn stands to what came before it.
struct Turn {
  // An earlier entry of the target file with the same URL already recorded
  // an outcome this cycle: a cycle counts once towards confirmation, however
  // many entries share the URL.
  bool repeat = false;
  // siteward did not watch the target for a while since its record was
  // written (continuity.h): a count from before then tells nothing about
  // now, and starts afresh.
  bool after_gap = false;
};

// The decision for one target from plain values alone. `previous` is the
// stored record of the target's URL, or null for a URL never seen (which
// counts as up); `now` becomes the record's check time. A record that
// already carries the policy's members keeps them up to date even under the
// default policy, which creates none.
[[nodiscard]] Decision decide(const UrlState* previous, const CheckOutcome& outcome,
                              const AlertPolicy& policy, UtcTime now, Turn turn = {});

}  // namespace siteward
