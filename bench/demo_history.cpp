// The README's pictures: writes a target file, a state file and 90 days of
// history for a handful of made-up sites, through the program's own write
// paths, ending now. Each site has a life of its own: response times that
// follow the day, slow spells, outages that were alerted, failures too short
// to be confirmed, one outage that still lasts, one site added 40 days ago.
//
//   demo_history DIR     (writes DIR/urls.md, DIR/state.json, DIR/history.db)
//
// A cycle every kInterval; read the history with the same interval.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "history/history.h"
#include "history/time_split.h"
#include "state/state_file.h"
#include "targets/config.h"
#include "targets/response_check.h"

namespace {

using namespace std::chrono_literals;
using siteward::CheckRecord;
using siteward::UtcTime;

// This is both the step of run's loop and the value that longest_span_for gets, so the history's
// span limit follows the interval when it changes.
constexpr std::chrono::seconds kInterval{300};
constexpr int kDays = 90;

// A stretch of cycles, counted back from now.
struct Spell {
  // A spell covers every check from ago down to, but not including, ago - length. At one check per
  // 5 minutes, a length of 40min gives 8 failed checks and 5min gives exactly one.
  std::chrono::minutes ago;  // its first check
  std::chrono::minutes length;
  bool alerted = true;  // outages only: whether it lasted long enough for an alert
  std::string cause = "HEAD returned HTTP 503 Service Unavailable";
};

struct Site {
  std::string name;
  std::string url;
  int typical_ms;              // at night; the afternoon adds half again
  std::optional<int> slow_ms;  // the Slow threshold, if the site has one
  int added_days_ago = kDays;
  std::vector<Spell> outages{};
  std::vector<Spell> slow_spells{};  // response times three to five times the usual
};

// The hour and minute move the point towards now; they are not a time of day. days_ago(23, 3, 10)
// is 23 days less 3 h 10 min, so 22 days, 20 hours and 50 minutes before the end of the run.
constexpr std::chrono::minutes days_ago(int days, int hour = 0, int minute = 0) {
  return std::chrono::days{days} - std::chrono::hours{hour} - std::chrono::minutes{minute};
}

// Called once for the target file and once for the history. Both calls must give the same sites in
// the same order, because run matches loaded targets to sites by index.
std::vector<Site> sites() {
  return {
      {.name = "Web shop",
       .url = "https://shop.example.com/",
       .typical_ms = 180,
       .slow_ms = 1500,
       .outages = {{days_ago(23, 3, 10), 40min},
                   {days_ago(61, 14, 0), 2h + 15min, true, "timed out after 10 s"}},
       .slow_spells = {{days_ago(9, 11), 3h}, {days_ago(37, 16), 90min}}},
      {.name = "Public API",
       .url = "https://api.example.com/v2/health",
       .typical_ms = 60,
       .slow_ms = 400,
       .outages = {{days_ago(5, 8, 40), 15min, true, "HEAD returned HTTP 502 Bad Gateway"},
                   {days_ago(2, 2, 5), 5min, false},
                   {days_ago(12, 19, 30), 5min, false},
                   {days_ago(47, 6, 0), 5min, false}},
       .slow_spells = {{days_ago(1, 13), 2h}, {days_ago(18, 9), 4h}}},
      {.name = "Documentation",
       .url = "https://docs.example.com/",
       .typical_ms = 95,
       .slow_ms = std::nullopt,
       .outages = {{50min, 1h, true, "HEAD returned HTTP 503 Service Unavailable"},
                   {days_ago(33, 22, 0), 20min, true, "TLS certificate has expired"}}},
      {.name = "Customer portal, EU region (Frankfurt data centre, new since the move)",
       .url = "https://portal.eu.example.com/account/login?next=%2Fdashboard",
       .typical_ms = 240,
       .slow_ms = 2000,
       .added_days_ago = 40,
       .outages = {{days_ago(14, 10, 15), 25min, true, "connection refused"}}},
      {.name = "Blog",
       .url = "https://blog.example.com/",
       .typical_ms = 320,
       .slow_ms = std::nullopt},
  };
}

bool within(const std::vector<Spell>& spells, std::chrono::minutes ago) {
  for (const Spell& spell : spells) {
    if (ago <= spell.ago && ago > spell.ago - spell.length) {
      return true;
    }
  }
  return false;
}

// Uses the same half-open window as within, but returns the spell so that check_of can read its
// cause and alerted flag. The pointer refers into site.outages and is good only while the site
// lives. The Documentation spell {50min, 1h} covers ago 50 down to 0, so its outage is still open
// at the last cycle.
const Spell* outage_at(const Site& site, std::chrono::minutes ago) {
  for (const Spell& spell : site.outages) {
    if (ago <= spell.ago && ago > spell.ago - spell.length) {
      return &spell;
    }
  }
  return nullptr;
}

// The stream closes, and so flushes, when this returns; run needs that because it loads the file
// straight afterwards. An ofstream creates no directories, so DIR must already exist.
void write_targets(const std::filesystem::path& path) {
  std::ofstream out(path);
  out << "SMTP_SERVER=127.0.0.1\nSMTP_FROM_ADDRESS=watch@example.com\n";
  for (const Site& site : sites()) {
    out << "\n---\n## " << site.name << "\n- URL: " << site.url;
    if (site.slow_ms) {
      out << "\n- Slow: " << *site.slow_ms;
    }
    out << "\n- Subject: " << site.name << " is down\n- To: ops@example.com\n- Body:\ngone\n";
  }
}

// Afternoons (UTC) are busier than nights.
int response_ms(const Site& site, UtcTime at, std::chrono::minutes ago, std::mt19937& random) {
  const auto day_start = std::chrono::floor<std::chrono::days>(at);
  const double hour = std::chrono::duration<double, std::ratio<3600>>(at - day_start).count();
  // Runs from 0 at 03:00 through 0.5 at 09:00 to 1 at 15:00 UTC. A typical_ms of 180 therefore
  // gives 180 ms at 03:00 and 270 ms at 15:00, before noise.
  const double busy = 0.5 + 0.5 * std::sin((hour - 9.0) / 24.0 * 2.0 * M_PI);
  // A lognormal with these parameters has a median of 1 and is never negative, so the noise scales
  // a time up or down without moving its median.
  std::lognormal_distribution<double> noise(0.0, 0.25);
  double ms = site.typical_ms * (1.0 + 0.5 * busy) * noise(random);
  if (within(site.slow_spells, ago)) {
    ms *= std::uniform_real_distribution<double>(3.0, 5.0)(random);
  }
  return static_cast<int>(ms);
}

CheckRecord check_of(const Site& site, UtcTime at, std::chrono::minutes ago, bool first_down,
                     std::mt19937& random) {
  CheckRecord check;
  check.url = site.url;
  check.at = at;
  const Spell* outage = outage_at(site, ago);
  check.online = outage == nullptr;
  // Drawn for a failed check too, though the value is then replaced by 0. That way, editing the
  // outages leaves the random numbers of later checks as they were.
  check.response_time = std::chrono::milliseconds(response_ms(site, at, ago, random));
  if (!check.online) {
    check.cause = outage->cause;
    check.response_time = 0ms;
    // Only the first failed check of an outage carries the alert, and a spell with alerted = false
    // carries none at all.
    check.down_alert = outage->alerted && first_down;
  }
  // A slow spell does not set this by itself; the time must exceed the site's threshold. With
  // slow_ms = 400, 400 ms is not slow and 401 ms is. A site without a threshold is never slow.
  check.slow = check.online && site.slow_ms && check.response_time.count() > *site.slow_ms;
  return check;
}

// For a site that is down, the alert time is the time of its first failed check, matching where
// check_of puts down_alert. An online site leaves both fields at their defaults.
siteward::UrlState state_of(const CheckRecord& last, std::optional<UtcTime> down_since) {
  siteward::UrlState state{.online = last.online,
                           .last_checked = last.at,
                           .last_detail = last.online ? "HEAD returned HTTP 200 OK" : last.cause};
  if (!last.online) {
    state.down_since = down_since;
    state.last_alert = down_since;
  }
  return state;
}

int run(const std::filesystem::path& dir) {
  write_targets(dir / "urls.md");
  // Reads back the file just written, so the keys in the state file come from targets as the
  // program itself parses them.
  auto targets = siteward::load_targets(dir / "urls.md");
  if (!targets) {
    std::fprintf(stderr, "%s\n", targets.error().one_line().c_str());
    return 1;
  }
  const std::vector<Site> all = sites();
  auto writer = siteward::HistoryWriter::open(
      {.path = dir / "history.db", .longest_span = siteward::longest_span_for(kInterval.count())});
  if (!writer) {
    std::fprintf(stderr, "%s\n", writer.error().one_line().c_str());
    return 1;
  }
  // The fixed seed repeats the same random sequence in each run, although the times still depend
  // on when the run ends.
  std::mt19937 random(7);
  // Cut to whole minutes so that ago is exact for each cycle and meets the spell limits, which are
  // whole minutes as well.
  const UtcTime end = std::chrono::floor<std::chrono::minutes>(siteward::utc_now());
  std::vector<CheckRecord> last(all.size());
  std::vector<std::optional<UtcTime>> down_since(all.size());
  // Starts one interval after the 90-day mark and includes end itself: 90 days of 288 cycles make
  // 25920, the last with ago = 0.
  for (UtcTime t = end - std::chrono::days{kDays} + kInterval; t <= end; t += kInterval) {
    const auto ago = std::chrono::floor<std::chrono::minutes>(end - t);
    std::vector<CheckRecord> cycle;
    for (std::size_t i = 0; i < all.size(); ++i) {
      // A site added 40 days ago is skipped while ago is 40 days or more, so its first check is at
      // 40 days less 5 minutes. Any added_days_ago of at least 1 guarantees a final check for
      // last[i].
      if (ago >= std::chrono::days{all[i].added_days_ago}) {
        continue;
      }
      // Must be read before down_since[i] is updated below, since it tells check_of whether a
      // failure opens a new outage.
      const bool was_up = !down_since[i];
      // Sites are checked 40 ms apart within a cycle. The offset goes into the recorded time only,
      // not into ago, so spells start and end on the cycle.
      CheckRecord check =
          check_of(all[i], t + std::chrono::milliseconds(i * 40), ago, was_up, random);
      // Online clears the start, the first failure sets it, and later failures keep it, so it
      // stays at the outage's first check.
      down_since[i] = check.online ? std::nullopt
                      : was_up     ? std::optional(check.at)
                                   : down_since[i];
      // Copied before the move on the next line, which leaves check without its contents.
      last[i] = check;
      cycle.push_back(std::move(check));
    }
    if (auto written = writer->write(cycle); !written) {
      std::fprintf(stderr, "%s\n", written.error().one_line().c_str());
      return 1;
    }
  }
  siteward::StateFile state;
  for (std::size_t i = 0; i < all.size(); ++i) {
    // Relies on the targets being in the order in which write_targets wrote them, one for each
    // site.
    const siteward::MonitorTarget& target = (*targets)[i];
    state.urls[siteward::record_key(target.url, target.check)] = state_of(last[i], down_since[i]);
  }
  if (auto saved = siteward::save_state(dir / "state.json", state); !saved) {
    std::fprintf(stderr, "%s\n", saved.error().one_line().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

// Exit status 2 means wrong usage; 1 means that a step in run failed and its error was printed.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: demo_history DIR\n", stderr);
    return 2;
  }
  return run(argv[1]);
}
