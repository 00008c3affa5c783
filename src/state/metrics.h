#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/time.h"
#include "state/text_file.h"

// The metrics file: what the last complete cycle found, in the text format
// that Prometheus scrapes (node_exporter's textfile collector reads such a
// file from its directory).
namespace siteward {

// One target of the target file as its last probe found it.
struct TargetMetrics {
  std::string name;
  std::string url;
  bool online = false;
  std::chrono::nanoseconds probe_time{};  // retries and their pauses included
  std::optional<UtcTime> last_change;     // its last change between up and down
  // When the first to expire of the certificates its probe was answered
  // with expires: https only, redirects included.
  std::optional<UtcTime> certificate_expiry{};
  // Only for a target with a Slow threshold: whether its last check found it
  // up but slower.
  std::optional<bool> slow{};
  // Its record's key in the state file and the history (record_key()), and
  // its check in words (response_check_text()), empty for the default one.
  std::string key{};
  std::string check{};

  bool operator==(const TargetMetrics&) const = default;
};

// A URL's uptime over one window ("24h", "7d", "30d"), from the history.
struct UptimeSample {
  std::string url;
  std::string name;
  std::string window;
  double ratio = 0;
  // Where another entry of the URL and name judges it differently, this
  // entry's check in words, as a label; empty for the default check and
  // where no other entry shares its URL and name, and then no label.
  std::string check{};
};

// What the metrics add when a history is kept.
struct HistoryMetrics {
  std::uint64_t write_errors = 0;  // cycles whose history could not be written
  std::vector<UptimeSample> uptime;
  // By record key (TargetMetrics::key): since when each target whose latest
  // check the history holds as down is down, for a down target whose last
  // change is not known otherwise.
  std::map<std::string, UtcTime, std::less<>> down_since{};
};

// A label that every series of the file carries (`location="fra"`), so that
// one Prometheus can tell several siteward apart.
struct MetricsLabel {
  std::string name;
  std::string value;

  friend bool operator==(const MetricsLabel&, const MetricsLabel&) = default;
};

// What one alert channel did since the program started, in alerts (a
// digest counts each alert it carried).
struct ChannelCounts {
  std::uint64_t sent = 0;
  std::uint64_t failed = 0;

  friend bool operator==(const ChannelCounts&, const ChannelCounts&) = default;
};

struct MetricsSnapshot {
  std::vector<TargetMetrics> targets;  // one per entry, in file order
  std::vector<MetricsLabel> labels;    // after a target's own, in the order given
  std::chrono::nanoseconds cycle_time{};
  // When the last complete cycle ended; none when no cycle of this process
  // has reached its end.
  std::optional<UtcTime> completed_at{};
  std::uint64_t mails_sent = 0;
  std::uint64_t mails_failed = 0;
  bool last_cycle_failed = false;         // the latest cycle ended in an error
  std::uint64_t cycles_failed = 0;        // since the program started
  std::optional<HistoryMetrics> history;  // none without a history: no such series
  // Only where the options are in use: whether a reference answered in the
  // last complete cycle, and the heartbeats that failed since the start.
  std::optional<bool> network_up{};
  std::optional<std::uint64_t> heartbeat_failures{};
  // By channel name: every channel a cycle opened, and any that sent or
  // failed before; none before the first cycle.
  std::map<std::string, ChannelCounts, std::less<>> channels{};
};

// When `target` last went up or down: as its record knows it, else, while
// it is down, since when the history holds it down.
[[nodiscard]] std::optional<UtcTime> last_change_of(const TargetMetrics& target,
                                                    const HistoryMetrics* history);

// "KEY=VALUE" read as a label, or why it cannot be one: the name must follow
// Prometheus' rules (a letter or "_", then letters, digits and "_"), must not
// begin with "__" (Prometheus' own) nor be a label siteward's series already
// have; the value must not be empty (Prometheus takes that as no label).
[[nodiscard]] Result<MetricsLabel> parse_metrics_label(std::string_view text);

// `text` fit to stand between the double quotes of a label value: backslash,
// double quote and line feed escaped with a backslash. Bytes that are not
// UTF-8 become U+FFFD, since the format is UTF-8.
[[nodiscard]] std::string escape_label_value(std::string_view text);

// The whole file. A series appears once: of two entries with the same URL and
// name, the later one's result is shown; an uptime series, the history's,
// says by which check where two such entries judge the URL differently.
// A target whose last change is not known, from its record or (while it is
// down) from the history, has no last-change sample, one
// without a Slow threshold no slowness sample (without any such target the
// slowness family is left out whole), one without a certificate no
// certificate sample.
[[nodiscard]] std::string render_metrics(const MetricsSnapshot& snapshot);

// A file the metrics file must never take the place of, and what it is to
// the operator ("the target file").
struct KeptFile {
  std::filesystem::path path;
  std::string role;
};

// Replaces the file at `path` the way the state file is replaced, so a reader
// never sees half a file, with mode 0644 so that a scraper running as another
// user can read it. Only a regular file (or none) is replaced, and never one
// of `keep`. Fails with "failed to write {}", leaving the old one.
[[nodiscard]] Result<void> save_metrics(const std::filesystem::path& path,
                                        const MetricsSnapshot& snapshot,
                                        std::span<const KeptFile> keep = {},
                                        const WriteBytes& write_bytes = write_all);

}  // namespace siteward
