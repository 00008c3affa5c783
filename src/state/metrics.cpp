/*
 * Renders a snapshot of check results as Prometheus text and writes it over the metrics file.
 * render_metrics joins the constant labels once, reduces the targets to one entry per url and
 * name, and appends family after family to one string, so its call order is the order in the file.
 * The helpers share that string and the joined labels, and write a family's header before its
 * samples. save_metrics checks the path against the files to be kept before it renders anything.
 * Label names are checked in parse_metrics_label and written unchanged when rendering.
 */
#include "state/metrics.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <system_error>
#include <utility>

#include "common/file.h"
#include "common/text.h"

namespace siteward {
namespace {

// The views point at string literals, so a Family can be copied or passed around freely. The same
// name goes into the header and the samples, which is what ties them together for a scraper.
struct Family {
  std::string_view name;
  std::string_view type;
  // Written without escaping, so it must stay free of line breaks and backslashes.
  std::string_view help;
};

constexpr Family kUp{"siteward_up", "gauge",
                     "Whether the target was up (1) or down (0) at its last check."};
constexpr Family kProbeTime{"siteward_probe_duration_seconds", "gauge",
                            "How long the last probe of the target took, retries included."};
constexpr Family kLastChange{"siteward_last_change_timestamp_seconds", "gauge",
                             "When the target last went up or down, where that is known."};
constexpr Family kCertExpiry{
    "siteward_certificate_expiry_timestamp_seconds", "gauge",
    "When the first to expire of the certificates the last probe of the target saw expires."};
// Has three states per target: 1, 0, or no sample at all when no threshold applies.
constexpr Family kSlow{"siteward_slow", "gauge",
                       "Whether the target's last check found it up but slower than its Slow "
                       "threshold (1) or not (0); only targets with one."};
constexpr Family kCycleTime{"siteward_cycle_duration_seconds", "gauge",
                            "How long the last complete check cycle took."};
constexpr Family kLastCycle{"siteward_last_cycle_timestamp_seconds", "gauge",
                            "When the last complete check cycle ended."};
constexpr Family kTargets{"siteward_targets", "gauge",
                          "Entries with a URL in the target file at the last complete cycle."};
// The counters start again from zero with the program; Prometheus functions such as rate() take a
// drop as a reset, so nothing has to be carried over a restart.
constexpr Family kMailsSent{"siteward_mails_sent_total", "counter",
                            "Alert mails sent since the program started."};
constexpr Family kMailsFailed{"siteward_mails_failed_total", "counter",
                              "Alert mails that could not be sent since the program started."};
constexpr Family kLastCycleFailed{
    "siteward_last_cycle_failed", "gauge",
    "Whether the latest check cycle ended in an error (1) or reached its end (0)."};
constexpr Family kCyclesFailed{"siteward_cycles_failed_total", "counter",
                               "Check cycles that ended in an error since the program started."};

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

constexpr Family kAlertsSent{"siteward_alerts_sent_total", "counter",
                             "Alerts sent on each channel since the program started."};
constexpr Family kAlertsFailed{"siteward_alerts_failed_total", "counter",
                               "Alerts that a channel could not send since the program started."};

void header(std::string& out, const Family& family) {
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", family.name, family.help, family.name,
                     family.type);
}

// Seconds as an exact decimal ("1.5", "1700000000.25"): a double would turn a
// time of today into 1700000000.2499998.
std::string seconds(std::chrono::nanoseconds length) {
  // Works on whole nanoseconds throughout. 1500000000 gives quotient 1 and remainder 500000000;
  // the padded fraction "500000000" loses its trailing zeros and the result is "1.5".
  constexpr std::uint64_t kPerSecond = 1'000'000'000;
  const std::int64_t count = length.count();
  // Kept apart from the digits because the quotient can be 0: -500000000 must come out as "-0.5",
  // and a zero quotient carries no sign.
  const std::string_view sign = count < 0 ? "-" : "";
  // Negated as unsigned, which is defined even for the smallest int64; -count would overflow
  // there.
  const std::uint64_t size =
      count < 0 ? 0 - static_cast<std::uint64_t>(count) : static_cast<std::uint64_t>(count);
  const std::uint64_t nanos = size % kPerSecond;
  if (nanos == 0) {
    return fmt::format("{}{}", sign, size / kPerSecond);
  }
  // The padding keeps leading zeros: 50 ns is "000000050" and then ".00000005", where an unpadded
  // "50" would read as half a second. As nanos is not 0 here, a nonzero digit is found and the
  // fraction is never empty.
  std::string fraction = fmt::format("{:09}", nanos);
  fraction.erase(fraction.find_last_not_of('0') + 1);
  return fmt::format("{}{}.{}", sign, size / kPerSecond, fraction);
}

// The labels a target's series carry beside the constant ones (the uptime
// series a window too, and a check where two entries would share a series).
constexpr std::array<std::string_view, 4> kTargetLabels = {"url", "name", "check", "window"};

// Each label starts with a comma, so the result can follow the labels a sample already has; no
// labels give an empty string and leave no stray comma.
std::string constant_labels(std::span<const MetricsLabel> labels) {
  std::string out;
  for (const MetricsLabel& label : labels) {
    out += fmt::format(",{}=\"{}\"", label.name, escape_label_value(label.value));
  }
  return out;
}

// `{url="…",name="…"}` and the constant labels after them.
std::string labels(const TargetMetrics& target, std::string_view constant) {
  return fmt::format(R"({{url="{}",name="{}"{}}})", escape_label_value(target.url),
                     escape_label_value(target.name), constant);
}

// The constant labels alone, or nothing for a file without them.
std::string labels(std::string_view constant) {
  // Drops the leading comma, as nothing precedes the labels here: `,env="a"` becomes `{env="a"}`.
  // The test for empty must stay, since substr(1) throws on an empty view.
  return constant.empty() ? "" : fmt::format("{{{}}}", constant.substr(1));
}

// Compares against ASCII ranges, so the answer does not depend on the locale and bytes of
// multibyte characters are refused.
bool is_label_name(std::string_view name) {
  const auto letter = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
  };
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  return !name.empty() && letter(name.front()) &&
         std::ranges::all_of(name, [&](char c) { return letter(c) || digit(c); });
}

Result<void> check_label_name(std::string_view name) {
  if (!is_label_name(name)) {
    return Error(
        fmt::format("'{}' is not a label name: a letter or _, then letters, digits and _", name));
  }
  // Such names pass the check above, since _ counts as a letter, so they need a test of their own.
  if (name.starts_with("__")) {
    return Error(
        fmt::format("'{}' is not a label name: names beginning with __ are reserved", name));
  }
  // A constant label of the same name would appear twice within one pair of braces, which the
  // format does not allow.
  if (std::ranges::find(kTargetLabels, name) != kTargetLabels.end()) {
    return Error(fmt::format("'{}' is a label siteward's series already have", name));
  }
  return {};
}

// The last result of each series, in the order in which the series first
// appears in the target file.
std::vector<const TargetMetrics*> distinct_series(const std::vector<TargetMetrics>& targets) {
  // Points into `targets`, which must outlive the result and stay unchanged while it is used. For
  // entries A, B, A the third finds A at index 0 and replaces it there, giving the second A and
  // then B.
  std::vector<const TargetMetrics*> series;
  std::map<std::pair<std::string_view, std::string_view>, std::size_t> index;
  for (const TargetMetrics& target : targets) {
    // series.size() is read before the push_back below, so it is the index the new entry will get.
    const auto [it, added] = index.try_emplace({target.url, target.name}, series.size());
    if (added) {
      series.push_back(&target);
    } else {
      series[it->second] = &target;
    }
  }
  return series;
}

// A sample for each target whose time when(target) is known.
template <typename When>
void time_samples(std::string& out, const Family& family,
                  const std::vector<const TargetMetrics*>& series, std::string_view constant,
                  When when) {
  header(out, family);
  for (const TargetMetrics* t : series) {
    // An unknown time leaves the sample out; a 0 would be read as 1970.
    if (const std::optional<UtcTime> at = when(*t)) {
      out += fmt::format("{}{} {}\n", family.name, labels(*t, constant),
                         seconds(at->time_since_epoch()));
    }
  }
}

}  // namespace

std::optional<UtcTime> last_change_of(const TargetMetrics& target, const HistoryMetrics* history) {
  // The target's own time wins. History is asked just for a target that is down without one; an
  // online target without a time stays unknown, since history's entry tells when a target went
  // down.
  if (target.last_change || target.online || history == nullptr) {
    return target.last_change;
  }
  const auto found = history->down_since.find(target.key);
  return found == history->down_since.end() ? std::nullopt : std::optional(found->second);
}

namespace {

// Loops over the series once per family, because the format wants the samples of a family in one
// group below its header.
void per_target(std::string& out, const std::vector<const TargetMetrics*>& series,
                std::string_view constant, const HistoryMetrics* history) {
  header(out, kUp);
  for (const TargetMetrics* t : series) {
    out += fmt::format("{}{} {}\n", kUp.name, labels(*t, constant), t->online ? 1 : 0);
  }
  header(out, kProbeTime);
  for (const TargetMetrics* t : series) {
    out += fmt::format("{}{} {}\n", kProbeTime.name, labels(*t, constant), seconds(t->probe_time));
  }
  time_samples(out, kLastChange, series, constant,
               [history](const TargetMetrics& t) { return last_change_of(t, history); });
  time_samples(out, kCertExpiry, series, constant,
               [](const TargetMetrics& t) { return t.certificate_expiry; });
  // Leaves out the header too when no target has a threshold, or when there are no targets. The
  // early return means a family added after this one would be skipped as well.
  if (std::ranges::none_of(series, [](const TargetMetrics* t) { return t->slow.has_value(); })) {
    return;
  }
  header(out, kSlow);
  for (const TargetMetrics* t : series) {
    if (t->slow) {
      out += fmt::format("{}{} {}\n", kSlow.name, labels(*t, constant), *t->slow ? 1 : 0);
    }
  }
}

void sample(std::string& out, const Family& family, std::string_view constant,
            std::string_view value) {
  header(out, family);
  out += fmt::format("{}{} {}\n", family.name, labels(constant), value);
}

void from_history(std::string& out, const HistoryMetrics& history, std::string_view constant) {
  header(out, kUptime);
  for (const UptimeSample& s : history.uptime) {
    // The label is left out altogether when there is no check to name, so the other series keep
    // their shorter label set.
    const std::string check =
        s.check.empty() ? "" : fmt::format(",check=\"{}\"", escape_label_value(s.check));
    out += fmt::format("{}{{url=\"{}\",name=\"{}\"{},window=\"{}\"{}}} {}\n", kUptime.name,
                       escape_label_value(s.url), escape_label_value(s.name), check,
                       escape_label_value(s.window), constant, s.ratio);
  }
  sample(out, kHistoryErrors, constant, fmt::format("{}", history.write_errors));
}

// `count` picks the field, so one function serves both sent and failed. The map yields the
// channels sorted by name, which keeps their order the same from one file to the next.
void per_channel(std::string& out, const Family& family,
                 const std::map<std::string, ChannelCounts, std::less<>>& channels,
                 std::string_view constant, std::uint64_t ChannelCounts::*count) {
  header(out, family);
  for (const auto& [name, counts] : channels) {
    out += fmt::format("{}{{channel=\"{}\"{}}} {}\n", family.name, escape_label_value(name),
                       constant, counts.*count);
  }
}

// Readable by a scraper that runs as another user, whatever the umask.
constexpr mode_t kMetricsMode = 0644;

// The first match decides the message. `role` completes the sentence "it is ...", so it has to be
// worded to fit there; an empty `keep` refuses nothing.
Result<void> refuse_kept(const std::filesystem::path& path, std::span<const KeptFile> keep) {
  const auto kept =
      std::ranges::find_if(keep, [&](const KeptFile& file) { return same_file(path, file.path); });
  if (kept != keep.end()) {
    return Error(fmt::format("it is {}", kept->role));
  }
  return {};
}

}  // namespace

Result<MetricsLabel> parse_metrics_label(std::string_view text) {
  // Splits at the first =, so "env=a=b" is the label env with the value "a=b". "=x" gives an empty
  // name, which the name check refuses.
  const std::size_t equals = text.find('=');
  if (equals == std::string_view::npos) {
    return Error(fmt::format("'{}' is not KEY=VALUE", text));
  }
  MetricsLabel label{std::string(text.substr(0, equals)), std::string(text.substr(equals + 1))};
  if (Result<void> name = check_label_name(label.name); !name) {
    return std::move(name).error();
  }
  // Prometheus treats a label with an empty value as if it were absent, so it is refused here, not
  // silently lost.
  if (label.value.empty()) {
    return Error(fmt::format("the value of label '{}' is empty", label.name));
  }
  return label;
}

std::string escape_label_value(std::string_view text) {
  std::string out;
  // Made valid UTF-8 first, as the format requires it. One pass over the characters means an added
  // backslash is not escaped again: a"b becomes a\"b, and a line break becomes a backslash and an
  // n, keeping the sample on one line.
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
  const std::string constant = constant_labels(snapshot.labels);
  per_target(out, distinct_series(snapshot.targets), constant,
             snapshot.history ? &*snapshot.history : nullptr);
  sample(out, kCycleTime, constant, seconds(snapshot.cycle_time));
  if (snapshot.completed_at) {
    sample(out, kLastCycle, constant, seconds(snapshot.completed_at->time_since_epoch()));
  }
  // Counts the entries as listed, repeats included: A, B, A is 3 here although per_target writes
  // two series.
  sample(out, kTargets, constant, fmt::format("{}", snapshot.targets.size()));
  sample(out, kMailsSent, constant, fmt::format("{}", snapshot.mails_sent));
  sample(out, kMailsFailed, constant, fmt::format("{}", snapshot.mails_failed));
  sample(out, kLastCycleFailed, constant, snapshot.last_cycle_failed ? "1" : "0");
  sample(out, kCyclesFailed, constant, fmt::format("{}", snapshot.cycles_failed));
  if (snapshot.history) {
    from_history(out, *snapshot.history, constant);
  }
  // Tests whether a value is present, not what it is: false is written as 0, while a missing value
  // leaves the family out.
  if (snapshot.network_up) {
    sample(out, kNetworkUp, constant, *snapshot.network_up ? "1" : "0");
  }
  if (snapshot.heartbeat_failures) {
    sample(out, kHeartbeatFailures, constant, fmt::format("{}", *snapshot.heartbeat_failures));
  }
  // Without channels both families would be bare headers, so they are left out together.
  if (!snapshot.channels.empty()) {
    per_channel(out, kAlertsSent, snapshot.channels, constant, &ChannelCounts::sent);
    per_channel(out, kAlertsFailed, snapshot.channels, constant, &ChannelCounts::failed);
  }
  return out;
}

Result<void> save_metrics(const std::filesystem::path& path, const MetricsSnapshot& snapshot,
                          std::span<const KeptFile> keep, const WriteBytes& write_bytes) {
  // A refusal and a failed write both end in the check below, so either error gets the path as
  // context.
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
