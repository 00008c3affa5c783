#include "report/page_charts.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>

#include "report/html_text.h"

namespace siteward {
namespace {

using std::chrono::days;
using std::chrono::sys_days;

constexpr int kFull = 10000;
constexpr int kBarDays = 90;

// The colour class of a day; its words are in the title and the caption. A
// slow day that was never down reads as amber, as a day just short of full.
std::string_view bar_class(const BarRun& run) {
  if (!run.hundredths) {
    return "n";
  }
  if (*run.hundredths == kFull) {
    return run.slow ? "y" : "g";
  }
  return *run.hundredths >= 9900 ? "y" : "r";
}

bool slow_without_down(const TimeSplit& time) {
  return time.degraded.count() > 0 && time.down.count() == 0;
}

std::string hundredths_label(int hundredths) {
  if (hundredths % 100 == 0) {
    return fmt::format("{}%", hundredths / 100);
  }
  return fmt::format("{}.{:02}%", hundredths / 100, hundredths % 100);
}

// "Oct 3": the bars span 90 days up to a day the page names, so the year
// would only lengthen every title.
std::string short_day(sys_days day) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::chrono::year_month_day date{day};
  return fmt::format("{} {}", kMonths.at(static_cast<unsigned>(date.month()) - 1),
                     static_cast<unsigned>(date.day()));
}

std::string run_title(const BarRun& run) {
  std::string when = short_day(run.first);
  if (run.days > 1) {
    const sys_days last = run.first + days{run.days - 1};
    const bool one_month =
        std::chrono::year_month_day{last}.month() == std::chrono::year_month_day{run.first}.month();
    when += one_month
                ? fmt::format("–{}", static_cast<unsigned>(std::chrono::year_month_day{last}.day()))
                : " – " + short_day(last);
  }
  std::string title =
      when + ": " + (run.hundredths ? hundredths_label(*run.hundredths) : "no data");
  if (run.slow) {
    title += ", slow";
  }
  if (run.incidents > 0) {
    title += fmt::format(", {} incident{}", run.incidents, run.incidents == 1 ? "" : "s");
  }
  return title;
}

// The bars are most of a large page's bytes: their attributes go unquoted
// (none of these values needs quotes) and a fully up day, the most common
// one, has the bars' own colour and no class.
void add_run(std::string& out, const BarRun& run) {
  out += "<i";
  if (const std::string_view css_class = bar_class(run); css_class != "g") {
    out += " class=";
    out += css_class;
  }
  if (run.days > 1) {
    fmt::format_to(std::back_inserter(out), " style=--d:{}", run.days);
  }
  out += " title=\"";
  out += run_title(run);
  out += "\"></i>";
}

// In words, for those who cannot tell the colours apart or cannot see them.
std::string bars_caption(std::span<const BarRun> runs) {
  int known = 0;
  int below = 0;
  int slow = 0;
  for (const BarRun& run : runs) {
    known += run.hundredths ? run.days : 0;
    below += run.hundredths && *run.hundredths < kFull ? run.days : 0;
    slow += run.slow ? run.days : 0;
  }
  if (known == 0) {
    return "No data yet";
  }
  const std::string downtime = below == 0 ? std::string("none") : fmt::format("{}", below);
  const std::string slow_days = slow == 0 ? std::string() : fmt::format("; slow days: {}", slow);
  if (known == kBarDays) {
    return fmt::format("Days with downtime: {} of {}{}", downtime, kBarDays, slow_days);
  }
  return fmt::format("Days with downtime: {} of {} with data{}", downtime, known, slow_days);
}

struct Bucket {
  std::chrono::milliseconds total{};
  std::chrono::milliseconds slowest{};
  int online = 0;
  bool failed = false;
};

constexpr int kBuckets = 24;  // hours
constexpr int kGraphHeight = 24;

std::array<Bucket, kBuckets> hours(std::span<const ResponsePoint> points, UtcTime made) {
  std::array<Bucket, kBuckets> buckets{};
  const UtcTime start = made - std::chrono::hours{24};
  for (const ResponsePoint& point : points) {
    if (point.at < start || point.at >= made) {
      continue;
    }
    const auto index = static_cast<std::size_t>((point.at - start) / std::chrono::hours{1});
    Bucket& bucket = buckets.at(std::min<std::size_t>(index, kBuckets - 1));
    if (point.online) {
      bucket.total += point.response_time;
      bucket.slowest = std::max(bucket.slowest, point.response_time);
      ++bucket.online;
    } else {
      bucket.failed = true;
    }
  }
  return buckets;
}

std::chrono::milliseconds mean(const Bucket& bucket) {
  return bucket.total / std::max(bucket.online, 1);
}

// The line breaks where an hour holds no up check; an hour alone between
// two such gaps is a dot (a line of no length, drawn with round caps).
std::string line_path(const std::array<Bucket, kBuckets>& buckets, std::chrono::milliseconds top) {
  std::string path;
  int run = 0;
  for (int i = 0; i <= kBuckets; ++i) {
    if (i == kBuckets || buckets.at(static_cast<std::size_t>(i)).online == 0) {
      path += run == 1 ? "h0" : "";
      run = 0;
      continue;
    }
    // The slowest hour reaches four fifths of the height, from zero.
    const double share =
        static_cast<double>(mean(buckets.at(static_cast<std::size_t>(i))).count()) /
        (1.25 * static_cast<double>(std::max<std::int64_t>(top.count(), 1)));
    const int y = kGraphHeight - 2 - static_cast<int>(std::lround(share * (kGraphHeight - 4)));
    // After a move, further points are lines to them without a letter.
    path += fmt::format("{}{} {}", run > 0 ? " " : "M", i * 4 + 2, y);
    ++run;
  }
  return path;
}

std::string failure_marks(const std::array<Bucket, kBuckets>& buckets) {
  std::string path;
  for (int i = 0; i < kBuckets; ++i) {
    if (buckets.at(static_cast<std::size_t>(i)).failed) {
      path += fmt::format("M{} {}h4", i * 4, kGraphHeight - 1);
    }
  }
  return path;
}

std::string optional_ms(std::optional<std::chrono::milliseconds> value) {
  return value ? fmt::format("{} ms", value->count()) : std::string("–");
}

std::string graph_title(const TargetSnapshot& target, std::chrono::milliseconds slowest,
                        int failed_hours) {
  std::string title =
      fmt::format("Response time, 24 h: median {}, p95 {}, max {} ms",
                  optional_ms(target.median_24h), optional_ms(target.p95_24h), slowest.count());
  if (failed_hours > 0) {
    title +=
        fmt::format("; failed checks in {} hour{}", failed_hours, failed_hours == 1 ? "" : "s");
  }
  return title;
}

// An empty path is not a valid one: it is left out.
void add_path(std::string& out, std::string_view css_class, const std::string& path) {
  if (path.empty()) {
    return;
  }
  out += css_class.empty() ? std::string("<path") : fmt::format("<path class={}", css_class);
  out += fmt::format(" d=\"{}\"/>", path);
}

}  // namespace

int uptime_hundredths(double ratio) {
  return std::clamp(static_cast<int>(std::floor(ratio * kFull)), 0, kFull);
}

std::string uptime_label(std::optional<double> ratio) {
  return ratio ? hundredths_label(uptime_hundredths(*ratio)) : std::string("–");
}

std::vector<BarRun> bar_runs(std::span<const DaySplit> days, sys_days last, int count) {
  const sys_days first = last - std::chrono::days{count - 1};
  std::vector<const DaySplit*> by_day(static_cast<std::size_t>(std::max(count, 0)), nullptr);
  for (const DaySplit& day : days) {
    if (day.day >= first && day.day <= last) {
      by_day[static_cast<std::size_t>((day.day - first).count())] = &day;
    }
  }
  std::vector<BarRun> runs;
  for (std::size_t i = 0; i < by_day.size(); ++i) {
    BarRun run{.first = first + std::chrono::days{i},
               .days = 1,
               .hundredths = std::nullopt,
               .incidents = 0};
    if (const DaySplit* day = by_day[i]; day != nullptr) {
      const std::optional<double> uptime = day->time.uptime();
      run.hundredths = uptime ? std::optional<int>(uptime_hundredths(*uptime)) : std::nullopt;
      run.incidents = day->incidents;
      run.slow = run.hundredths && slow_without_down(day->time);
    }
    if (!runs.empty() && run.incidents == 0 && runs.back().incidents == 0 &&
        runs.back().hundredths == run.hundredths && runs.back().slow == run.slow) {
      ++runs.back().days;
    } else {
      runs.push_back(run);
    }
  }
  return runs;
}

bool has_slow_day(const TargetSnapshot& target) {
  return std::ranges::any_of(target.days,
                             [](const DaySplit& day) { return slow_without_down(day.time); });
}

std::string render_day_bars(const TargetSnapshot& target, sys_days today) {
  const std::vector<BarRun> runs = bar_runs(target.days, today, kBarDays);
  const std::string caption = bars_caption(runs);
  // The caption below says in words what the bars show in colour.
  std::string out = "<div class=bars aria-hidden=true>";
  for (const BarRun& run : runs) {
    add_run(out, run);
  }
  out += fmt::format("</div><p class=axis>{}</p>", caption);
  return out;
}

std::string render_response_graph(const TargetSnapshot& target, UtcTime made) {
  const std::array<Bucket, kBuckets> buckets = hours(target.responses_24h, made);
  std::chrono::milliseconds top{};
  std::chrono::milliseconds slowest{};
  int failed = 0;
  bool any = false;
  for (const Bucket& bucket : buckets) {
    top = bucket.online > 0 ? std::max(top, mean(bucket)) : top;
    slowest = std::max(slowest, bucket.slowest);
    failed += bucket.failed ? 1 : 0;
    any = any || bucket.online > 0 || bucket.failed;
  }
  if (!any) {
    return "<p class=\"rt none\">No checks in the last 24 h</p>";
  }
  std::string out = fmt::format(
      "<svg class=rt viewBox=\"0 0 96 {}\" preserveAspectRatio=none role=img>"
      "<title>{}</title>",
      kGraphHeight, graph_title(target, slowest, failed));
  add_path(out, {}, line_path(buckets, top));
  add_path(out, "x", failure_marks(buckets));
  return out + "</svg>";
}

}  // namespace siteward
