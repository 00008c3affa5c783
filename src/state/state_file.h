#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/time.h"
#include "state/text_file.h"

namespace siteward {

// How far the warning about an expiring certificate has gone: the mail on
// entering the warning window, then the one for its last day.
enum class CertStage { window, last_day };

// The certificate of a URL that was warned about, known by its expiry time.
struct CertWarned {
  UtcTime not_after;
  CertStage stage = CertStage::window;

  bool operator==(const CertWarned&) const = default;
};

// An alert that some of its channels have not taken yet: it is sent again,
// on those channels alone, at the next cycle.
struct OwedAlert {
  std::string kind;                   // "down", "online" or "reminder"
  std::vector<std::string> channels;  // channel names (alerts/channel_registry.h); at least one
  UtcTime detected;                   // when the change was found, as the alert says
  std::string detail;                 // the outcome that the alert reports
  std::optional<UtcTime> down_since{};

  bool operator==(const OwedAlert&) const = default;
};

// A channel that never comes back must not grow a record without end: a
// record owes at most this many alerts, the oldest giving way.
inline constexpr std::size_t kMostOwedAlerts = 16;

// What is remembered about one URL. The optional members serve the alert
// policy (confirmation, reminders), certificate warnings and slowness; they are written
// only where present, so a record without them reads and writes exactly as
// the three-member form.
struct UrlState {
  bool online = false;  // false only once a down alert was due
  UtcTime last_checked;
  std::string last_detail;
  // Down outcomes in a row not yet confirmed as down; only while `online`.
  std::optional<std::uint32_t> failures{};
  // The first failed outcome of the current outage, where known.
  std::optional<UtcTime> down_since{};
  // When the last down alert or reminder went out (or, for an outage older
  // than that knowledge, when reminders were first counted from).
  std::optional<UtcTime> last_alert{};
  // Only while certificate warnings are in use; otherwise never written.
  std::optional<CertWarned> cert_warned{};
  // While `online` and counting towards "K of the last N cycles": the
  // outcomes of the last cycles, oldest first, 'D' down and 'U' up.
  std::optional<std::string> recent{};
  // Only for a target with a Slow threshold whose last check found it up
  // and slower: how long that check took, in milliseconds.
  std::optional<std::uint32_t> slow_ms{};
  // Alerts still owed to some channel, oldest first; written only when there
  // is one, which needs a webhook or an alert command.
  std::vector<OwedAlert> owed{};

  bool operator==(const UrlState&) const = default;
};

// What the file remembers of the cycles that wrote it, so that a gap in
// checking (siteward did not run) is told apart from a cycle that took long.
// Kept only where something relies on it: the alert policy, a history, a
// status page.
struct CycleTrail {
  UtcTime run_since;   // the start of the first cycle of the current unbroken run
  UtcTime last_start;  // the start of the latest cycle that saved
  UtcTime last_end;    // and its end
  // The start of the latest cycle that gave every target its turn, if any.
  std::optional<UtcTime> last_full{};
  // While no reference answers: the start of the first offline cycle.
  std::optional<UtcTime> offline_since{};
  // Cycles in a row that each began after a gap, and how long after the
  // start of the cycle before it the latest of them began.
  std::uint32_t gaps_in_a_row = 0;
  std::optional<std::uint64_t> period_seconds{};

  bool operator==(const CycleTrail&) const = default;
};

// The whole remembered state, ordered by the bytes of the URL.
struct StateFile {
  std::map<std::string, UrlState> urls;
  std::optional<CycleTrail> cycles{};  // written only where present

  bool operator==(const StateFile&) const = default;
};

// Reads the state file's JSON text. Errors name the problem and end in
// " at line {} column {}". Of more than kMostOwedAlerts owed alerts (a
// hand-edited file) the newest are kept, and a channel named twice for one
// alert owes it once.
[[nodiscard]] Result<StateFile> parse_state(std::string_view text);

// The state file's JSON text: two blanks of indentation per level, entries in
// byte order of the URL, no line break at the end. Bytes that are not UTF-8
// are written as U+FFFD, so the text is always readable again.
[[nodiscard]] std::string render_state(const StateFile& state);

// The text of the state file at `path`; nothing when the file's metadata
// cannot be read (no such file, no such directory). Fails with "failed to read
// state file {}".
[[nodiscard]] Result<std::optional<std::string>> read_state_text(const std::filesystem::path& path);

// The state stored at `path`; an empty state when the file's metadata cannot
// be read (no such file, no such directory). Fails with "failed to read state
// file {}" or "failed to parse {}".
[[nodiscard]] Result<StateFile> load_state(const std::filesystem::path& path);

// Takes every time of the record (or of the trail) that lies after `now`
// (written before the clock was put back from a jump forward) as `now`, so
// that no wait or gap is measured from the future.
void bring_back_future_times(UrlState& record, UtcTime now);
void bring_back_future_times(CycleTrail& trail, UtcTime now);

// Replaces the file at `path` with `state`, crash-safely (see
// replace_file_durably). Fails with "failed to write {}", leaving the old file.
[[nodiscard]] Result<void> save_state(const std::filesystem::path& path, const StateFile& state,
                                      const WriteBytes& write_bytes = write_all);

}  // namespace siteward
