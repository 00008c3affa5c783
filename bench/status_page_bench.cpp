// Writes the status page of a made-up snapshot: N targets with 90 days of
// history and a check every 60 s over the last day, then prints the sizes of
// index.html and status.json. Time it from outside, once with 1 write and
// once with 11: the difference is ten writes without the made-up history.
//   status_page_bench 1000 DIR 1          (an outage day in fifteen per target)
//   status_page_bench 1000 DIR 1 worst    (an outage every day)
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "report/page_files.h"
#include "report/snapshot.h"

namespace {

using namespace std::chrono_literals;
using siteward::DaySplit;
using siteward::TargetSnapshot;

// A fixed sequence, so every run writes the same page.
struct Dice {
  std::uint64_t seed;
  std::uint64_t roll(std::uint64_t sides) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return (seed >> 33) % sides;
  }
};

DaySplit day(std::chrono::sys_days when, Dice& dice, bool worst) {
  DaySplit split{.day = when, .time = {}, .incidents = 0};
  const bool outage = worst || dice.roll(15) == 0;
  split.time.down = outage ? std::chrono::seconds(60 * (1 + dice.roll(90))) : 0s;
  split.time.up = std::chrono::seconds(86400) - split.time.down;
  split.incidents = outage ? 1 : 0;
  return split;
}

TargetSnapshot target(int index, siteward::UtcTime made, Dice& dice, bool worst) {
  TargetSnapshot t;
  t.name = "Service number " + std::to_string(index);
  t.url = "https://service-" + std::to_string(index) + ".example.test/health";
  t.state = index % 50 == 7 ? siteward::TargetState::down : siteward::TargetState::up;
  t.since = made - 2h;
  t.last_checked = made;
  t.detail = "HEAD returned HTTP 200 OK";
  t.last_24h.up = 86000s;
  t.last_24h.down = 400s;
  t.last_30d.up = 2590000s;
  t.last_30d.down = 2000s;
  t.last_90d = t.last_30d;
  t.median_24h = 120ms;
  t.p95_24h = 340ms;
  const auto today = std::chrono::floor<std::chrono::days>(made);
  for (int d = 89; d >= 0; --d) {
    t.days.push_back(day(today - std::chrono::days{d}, dice, worst));
  }
  for (int minute = 1440; minute > 0; --minute) {
    t.responses_24h.push_back({.at = made - std::chrono::minutes{minute},
                               .response_time = std::chrono::milliseconds(80 + dice.roll(300)),
                               .online = dice.roll(500) != 0});
  }
  return t;
}

siteward::Snapshot snapshot(int targets, bool worst) {
  siteward::Snapshot s{.made = siteward::UtcTime{std::chrono::sys_days{2026y / 12 / 31} + 15h},
                       .with_history = true,
                       .targets = {},
                       .incidents = {}};
  Dice dice{42};
  for (int i = 0; i < targets; ++i) {
    s.targets.push_back(target(i, s.made, dice, worst));
    s.incidents.push_back({.url = s.targets.back().url,
                           .name = s.targets.back().name,
                           .start = s.made - std::chrono::hours(1 + i % 600),
                           .end = s.made - std::chrono::hours(i % 600),
                           .cause = "HEAD returned HTTP 503 Service Unavailable",
                           .alerted = true});
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fputs("usage: status_page_bench TARGETS DIR WRITES [worst]\n", stderr);
    return 2;
  }
  const bool worst = argc > 4 && std::string_view(argv[4]) == "worst";
  const std::filesystem::path dir = argv[2];
  const siteward::Snapshot made_up = snapshot(std::stoi(argv[1]), worst);
  for (int i = std::stoi(argv[3]); i > 0; --i) {
    const siteward::Result<void> written = siteward::write_status_page(dir, made_up);
    if (!written) {
      std::fprintf(stderr, "%s\n", written.error().one_line().c_str());
      return 1;
    }
  }
  std::printf("%zu targets: index.html %ju bytes, status.json %ju bytes\n", made_up.targets.size(),
              static_cast<std::uintmax_t>(std::filesystem::file_size(dir / "index.html")),
              static_cast<std::uintmax_t>(std::filesystem::file_size(dir / "status.json")));
  return 0;
}
