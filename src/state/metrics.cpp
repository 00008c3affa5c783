#include "state/metrics.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <system_error>
#include <utility>

#include "common/text.h"

namespace siteward {
namespace {

struct Family {
  std::string_view name;
  std::string_view type;
  std::string_view help;
};

constexpr Family kUp{"siteward_up", "gauge",
                     "Whether the target was up (1) or down (0) at its last check."};
constexpr Family kProbeTime{"siteward_probe_duration_seconds", "gauge",
                            "How long the last probe of the target took, retries included."};
constexpr Family kLastChange{"siteward_last_change_timestamp_seconds", "gauge",
                             "When the target last went up or down, where that is known."};
constexpr Family kCycleTime{"siteward_cycle_duration_seconds", "gauge",
                            "How long the last complete check cycle took."};
constexpr Family kLastCycle{"siteward_last_cycle_timestamp_seconds", "gauge",
                            "When the last complete check cycle ended."};
constexpr Family kTargets{"siteward_targets", "gauge",
                          "Entries with a URL in the target file at the last complete cycle."};
constexpr Family kMailsSent{"siteward_mails_sent_total", "counter",
                            "Alert mails sent since the program started."};
constexpr Family kMailsFailed{"siteward_mails_failed_total", "counter",
                              "Alert mails that could not be sent since the program started."};

constexpr Family kUptime{"siteward_uptime_ratio", "gauge",
                         "Time up over time known in the window, from the history."};
constexpr Family kHistoryErrors{"siteward_history_write_errors_total", "counter",
                                "Cycles whose history could not be written since the program "
                                "started."};
constexpr Family kNetworkUp{
    "siteward_network_up", "gauge",
    "Whether a reference site answered (1) or none did (0) at the last complete cycle."};
constexpr Family kHeartbeatFailures{"siteward_heartbeat_failures_total", "counter",
                                    "Heartbeats that failed since the program started."};

void header(std::string& out, const Family& family) {
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", family.name, family.help, family.name,
                     family.type);
}

// Seconds as an exact decimal ("1.5", "1700000000.25"): a double would turn a
// time of today into 1700000000.2499998.
std::string seconds(std::chrono::nanoseconds length) {
  constexpr std::uint64_t kPerSecond = 1'000'000'000;
  const std::int64_t count = length.count();
  const std::string_view sign = count < 0 ? "-" : "";
  const std::uint64_t size =
      count < 0 ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
  const std::uint64_t nanos = size % kPerSecond;
  if (nanos == 0) {
    return fmt::format("{}{}", sign, size / kPerSecond);
  }
  std::string fraction = fmt::format("{:09}", nanos);
  fraction.erase(fraction.find_last_not_of('0') + 1);
  return fmt::format("{}{}.{}", sign, size / kPerSecond, fraction);
}

std::string labels(const TargetMetrics& target) {
  return fmt::format("{{url=\"{}\",name=\"{}\"}}", escape_label_value(target.url),
                     escape_label_value(target.name));
}

// The last result of each series, in the order in which the series first
// appears in the target file.
std::vector<const TargetMetrics*> distinct_series(const std::vector<TargetMetrics>& targets) {
  std::vector<const TargetMetrics*> series;
  std::map<std::pair<std::string_view, std::string_view>, std::size_t> index;
  for (const TargetMetrics& target : targets) {
    const auto [it, added] = index.try_emplace({target.url, target.name}, series.size());
    if (added) {
      series.push_back(&target);
    } else {
      series[it->second] = &target;
    }
  }
  return series;
}

void per_target(std::string& out, const std::vector<const TargetMetrics*>& series) {
  header(out, kUp);
  for (const TargetMetrics* t : series) {
    out += fmt::format("{}{} {}\n", kUp.name, labels(*t), t->online ? 1 : 0);
  }
  header(out, kProbeTime);
  for (const TargetMetrics* t : series) {
    out += fmt::format("{}{} {}\n", kProbeTime.name, labels(*t), seconds(t->probe_time));
  }
  header(out, kLastChange);
  for (const TargetMetrics* t : series) {
    if (t->last_change) {
      out += fmt::format("{}{} {}\n", kLastChange.name, labels(*t),
                         seconds(t->last_change->time_since_epoch()));
    }
  }
}

void sample(std::string& out, const Family& family, std::string_view value) {
  header(out, family);
  out += fmt::format("{} {}\n", family.name, value);
}

void from_history(std::string& out, const HistoryMetrics& history) {
  header(out, kUptime);
  for (const UptimeSample& s : history.uptime) {
    out += fmt::format("{}{{url=\"{}\",name=\"{}\",window=\"{}\"}} {}\n", kUptime.name,
                       escape_label_value(s.url), escape_label_value(s.name),
                       escape_label_value(s.window), s.ratio);
  }
  sample(out, kHistoryErrors, fmt::format("{}", history.write_errors));
}

// Readable by a scraper that runs as another user, whatever the umask.
constexpr mode_t kMetricsMode = 0644;

// Whether two paths name one file: the same inode where both exist (a hard
// link or another spelling of the path), the same absolute path otherwise.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat sa {};
  struct stat sb {};
  if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0) {
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  }
  std::error_code ec;
  const auto absolute_a = std::filesystem::absolute(a, ec).lexically_normal();
  const auto absolute_b = std::filesystem::absolute(b, ec).lexically_normal();
  return !ec && absolute_a == absolute_b;
}

Result<void> refuse_kept(const std::filesystem::path& path, std::span<const KeptFile> keep) {
  for (const KeptFile& kept : keep) {
    if (same_file(path, kept.path)) {
      return Error(fmt::format("it is {}", kept.role));
    }
  }
  return {};
}

}  // namespace

std::string escape_label_value(std::string_view text) {
  std::string out;
  for (const char c : to_valid_utf8(text)) {
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string render_metrics(const MetricsSnapshot& snapshot) {
  std::string out;
  per_target(out, distinct_series(snapshot.targets));
  sample(out, kCycleTime, seconds(snapshot.cycle_time));
  sample(out, kLastCycle, seconds(snapshot.completed_at.time_since_epoch()));
  sample(out, kTargets, fmt::format("{}", snapshot.targets.size()));
  sample(out, kMailsSent, fmt::format("{}", snapshot.mails_sent));
  sample(out, kMailsFailed, fmt::format("{}", snapshot.mails_failed));
  if (snapshot.history) {
    from_history(out, *snapshot.history);
  }
  if (snapshot.network_up) {
    sample(out, kNetworkUp, *snapshot.network_up ? "1" : "0");
  }
  if (snapshot.heartbeat_failures) {
    sample(out, kHeartbeatFailures, fmt::format("{}", *snapshot.heartbeat_failures));
  }
  return out;
}

Result<void> save_metrics(const std::filesystem::path& path, const MetricsSnapshot& snapshot,
                          std::span<const KeptFile> keep, const WriteBytes& write_bytes) {
  auto written = refuse_kept(path, keep);
  if (written) {
    written = replace_regular_file(path, render_metrics(snapshot), kMetricsMode, write_bytes);
  }
  if (!written) {
    return std::move(written).error().context(fmt::format("failed to write {}", path.string()));
  }
  return {};
}

}  // namespace siteward
