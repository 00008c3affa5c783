#include "report/page_charts.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <iterator>
#include <numeric>

#include "report/html_text.h"
#include "report/text_room.h"

namespace siteward {
namespace {

using std::chrono::days;
using std::chrono::sys_days;

constexpr int kFull = 10000;
constexpr int kBarDays = 90;

// The colour class of a day; its words are in the title and the caption.
// Amber is for a little downtime alone: a slow day that was never down has a
// mark of its own, up (green) under a violet cap.
std::string_view bar_class(const BarRun& run) {
  if (!run.hundredths) {
    return "n";
  }
  if (*run.hundredths == kFull) {
    return run.slow ? "v" : "g";
  }
  return *run.hundredths >= 9900 ? "y" : "r";
}

bool slow_without_down(const TimeSplit& time) {
  return time.degraded.count() > 0 && time.down.count() == 0;
}

// A large page is mostly bars, a title each, written in room made for all
// of a target's bars at once (text_room.h). A bar with every piece at its
// longest (a class, an 11-digit length, "Sep 30 – Oct 28: no data, slow",
// a 10-digit count of incidents) takes 100 bytes.
constexpr std::size_t kBarRoom = 128;

// "100%", "99.5%" is "99.50%": hundredths as uptime_hundredths gives them,
// from 0 to 10000.
char* write_hundredths(char* to, int hundredths) {
  to = write_number(to, hundredths / 100);
  if (const int rest = hundredths % 100; rest != 0) {
    *to++ = '.';
    *to++ = static_cast<char>('0' + rest / 10);
    *to++ = static_cast<char>('0' + rest % 10);
  }
  *to++ = '%';
  return to;
}

// "Oct 3": the bars span 90 days up to a day the page names, so the year
// would only lengthen every title.
char* write_short_day(char* to, const std::chrono::year_month_day& date) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  to = write_text(to, kMonths.at(static_cast<unsigned>(date.month()) - 1));
  *to++ = ' ';
  return write_number(to, static_cast<unsigned>(date.day()));
}

// "Oct 3", "Oct 3–5" or "Oct 30 – Nov 2".
char* write_run_days(char* to, const BarRun& run) {
  const std::chrono::year_month_day first{run.first};
  to = write_short_day(to, first);
  if (run.days <= 1) {
    return to;
  }
  const std::chrono::year_month_day last{run.first + days{run.days - 1}};
  if (last.month() == first.month()) {
    return write_number(write_text(to, "–"), static_cast<unsigned>(last.day()));
  }
  return write_short_day(write_text(to, " – "), last);
}

char* write_run_title(char* to, const BarRun& run) {
  to = write_text(write_run_days(to, run), ": ");
  to = run.hundredths ? write_hundredths(to, *run.hundredths) : write_text(to, "no data");
  if (run.slow) {
    to = write_text(to, ", slow");
  }
  if (run.incidents > 0) {
    to = write_number(write_text(to, ", "), run.incidents);
    to = write_text(to, run.incidents == 1 ? " incident" : " incidents");
  }
  return to;
}

// The bars are most of a large page's bytes: their attributes go unquoted
// (none of these values needs quotes) and a fully up day, the most common
// one, has the bars' own colour and no class.
char* write_run(char* to, const BarRun& run) {
  to = write_text(to, "<i");
  if (const std::string_view css_class = bar_class(run); css_class != "g") {
    to = write_text(write_text(to, " class="), css_class);
  }
  if (run.days > 1) {
    to = write_number(write_text(to, " style=--d:"), run.days);
  }
  to = write_run_title(write_text(to, " title=\""), run);
  return write_text(to, "\"></i>");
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

void add_point(Bucket& bucket, const ResponsePoint& point) {
  if (point.online) {
    bucket.total += point.response_time;
    bucket.slowest = std::max(bucket.slowest, point.response_time);
    ++bucket.online;
  } else {
    bucket.failed = true;
  }
}

void merge(Bucket& into, const Bucket& from) {
  into.total += from.total;
  into.slowest = std::max(into.slowest, from.slowest);
  into.online += from.online;
  into.failed = into.failed || from.failed;
}

// A check a minute is 1,440 points a target: points in a row that fall in
// the same hour, as points in order do, are summed apart and then added to
// their hour at once, so that the sums need not go through memory per point,
// and only a point outside the last one's hour has its hour worked out.
std::array<Bucket, kBuckets> hours(std::span<const ResponsePoint> points, UtcTime made) {
  std::array<Bucket, kBuckets> buckets{};
  const UtcTime start = made - std::chrono::hours{24};
  std::size_t hour = 0;
  UtcTime hour_start = start;
  UtcTime hour_end = start + std::chrono::hours{1};
  Bucket same_hour;
  for (const ResponsePoint& point : points) {
    if (point.at < start || point.at >= made) {
      continue;
    }
    if (point.at < hour_start || point.at >= hour_end) {
      merge(buckets.at(hour), same_hour);
      same_hour = Bucket{};
      hour = std::min<std::size_t>(
          static_cast<std::size_t>((point.at - start) / std::chrono::hours{1}), kBuckets - 1);
      hour_start = start + std::chrono::hours{hour};
      hour_end = hour_start + std::chrono::hours{1};
    }
    add_point(same_hour, point);
  }
  merge(buckets.at(hour), same_hour);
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
    path += run > 0 ? ' ' : 'M';
    add_number(path, i * 4 + 2);
    path += ' ';
    add_number(path, y);
    ++run;
  }
  return path;
}

std::string failure_marks(const std::array<Bucket, kBuckets>& buckets) {
  std::string path;
  for (int i = 0; i < kBuckets; ++i) {
    if (buckets.at(static_cast<std::size_t>(i)).failed) {
      const int left = i * 4;
      path += 'M';
      add_number(path, left);
      path += ' ';
      add_number(path, kGraphHeight - 1);
      path += "h4";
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
  out += "<path";
  if (!css_class.empty()) {
    out += " class=";
    out += css_class;
  }
  out += " d=\"";
  out += path;
  out += "\"/>";
}

}  // namespace

int uptime_hundredths(double ratio) {
  return std::clamp(static_cast<int>(std::floor(ratio * kFull)), 0, kFull);
}

std::string uptime_label(std::optional<double> ratio) {
  if (!ratio) {
    return "–";
  }
  std::array<char, kIntegerRoom> label{};
  return {label.data(), write_hundredths(label.data(), uptime_hundredths(*ratio))};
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
  runs.reserve(by_day.size());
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

void add_day_bars(std::string& out, const TargetSnapshot& target, sys_days today) {
  const std::vector<BarRun> runs = bar_runs(target.days, today, kBarDays);
  // The caption below says in words what the bars show in colour.
  out += "<div class=bars aria-hidden=true>";
  append_in_room(out, runs.size() * kBarRoom, [&runs](char* to) {
    return std::accumulate(runs.begin(), runs.end(), to, write_run);
  });
  out += "</div><p class=axis>";
  out += bars_caption(runs);
  out += "</p>";
}

std::string render_day_bars(const TargetSnapshot& target, sys_days today) {
  std::string out;
  add_day_bars(out, target, today);
  return out;
}

void add_response_graph(std::string& out, const TargetSnapshot& target, UtcTime made) {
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
    out += "<p class=\"rt none\">No checks in the last 24 h</p>";
    return;
  }
  fmt::format_to(std::back_inserter(out),
                 "<svg class=rt viewBox=\"0 0 96 {}\" preserveAspectRatio=none role=img>"
                 "<title>{}</title>",
                 kGraphHeight, graph_title(target, slowest, failed));
  add_path(out, {}, line_path(buckets, top));
  add_path(out, "x", failure_marks(buckets));
  out += "</svg>";
}

std::string render_response_graph(const TargetSnapshot& target, UtcTime made) {
  std::string out;
  add_response_graph(out, target, made);
  return out;
}

}  // namespace siteward
