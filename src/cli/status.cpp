/*
 * Turns the records of the state file into the `--status` table and settles the exit status. Rows
 * are read first, then marked against the keys of the target file, then completed from the
 * history, and last sorted, formatted and padded. The history is matched to the rows by position,
 * so sorting has to wait until it has been added. A state file that cannot be read or parsed fails
 * the report, while trouble with the target file or the history only adds a warning.
 */
#include "cli/status.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <set>
#include <utility>

#include "common/file.h"
#include "common/log.h"
#include "common/text.h"
#include "history/history.h"
#include "report/render.h"
#include "state/state_file.h"
#include "targets/config.h"
#include "targets/target_parser.h"

namespace siteward {
namespace {

constexpr std::size_t kColumns = 6;
// Index of "UPTIME 24H" in kHeader and of the uptime in cells(); line() leaves the column out by
// this number. A new or moved column has to change the header, cells(), paint_of() and this index
// together.
constexpr std::size_t kUptimeColumn = 4;
using Cells = std::array<std::string, kColumns>;
const Cells kHeader = {"STATUS", "URL", "SINCE", "LAST CHECKED", "UPTIME 24H", "DETAIL"};

// Columns are lined up by characters, not bytes.
std::size_t width(std::string_view text) {
  // Counts every byte that is not a UTF-8 continuation byte (binary 10xxxxxx). For "\xc3\xbc",
  // 0xC3 is counted and 0xBC is not, so the two bytes are one character wide.
  return static_cast<std::size_t>(std::ranges::count_if(
      text, [](char c) { return (static_cast<unsigned char>(c) & 0xC0U) != 0x80U; }));
}

std::string to_the_second(UtcTime t) {
  return format_rfc3339(std::chrono::floor<std::chrono::seconds>(t), UtcOffset::zulu);
}

std::string age(UtcTime then, UtcTime now) {
  // A check time after `now`, as when the clock was set back, would give format_duration a
  // negative span.
  if (then > now) {
    return "in the future";
  }
  return format_duration(then, now) + " ago";
}

// A down row is never failing, whatever its count: the count matters only until the outage is
// confirmed.
bool failing(const StatusRow& row) { return row.online && row.failures > 0; }

// Failing wins over slow, so a row falls into exactly one of the four groups.
bool slow(const StatusRow& row) { return row.online && !failing(row) && row.slow_ms; }

// Down first, then failing, then slow, then up.
int rank(const StatusRow& row) {
  if (!row.online) {
    return 0;
  }
  if (failing(row)) {
    return 1;
  }
  return slow(row) ? 2 : 3;
}

std::string status_word(const StatusRow& row) {
  if (!row.online) {
    return "DOWN";
  }
  if (!failing(row)) {
    return slow(row) ? "SLOW" : "UP";
  }
  // Zero means that the goal is not known, so the count stands alone: "FAILING 1" rather than
  // "FAILING 1 of 0".
  if (row.confirm_cycles == 0) {
    return fmt::format("FAILING {}", row.failures);
  }
  return fmt::format("FAILING {} of {}", row.failures, row.confirm_cycles);
}

// Builds the cells in the order of kHeader. Texts that come from files go through printable(),
// since a control character in them could steer the terminal and spoil the alignment.
Cells cells(const StatusRow& row, UtcTime now, std::string_view config_name) {
  std::string url = printable(row.url);
  if (!row.watched) {
    url += fmt::format(" (not in {})", printable(config_name));
  }
  std::string since = "-";
  // An up row keeps "-" even if its record still has a start. So does a down row without one.
  if ((!row.online || failing(row)) && row.down_since) {
    since = fmt::format("{} ({})", to_the_second(*row.down_since),
                        format_duration(*row.down_since, now));
  }
  std::string detail = printable(row.last_detail);
  if (slow(row)) {
    detail += fmt::format(" (slow: {} ms)", *row.slow_ms);
  }
  return {status_word(row),
          std::move(url),
          std::move(since),
          fmt::format("{} ({})", to_the_second(row.last_checked), age(row.last_checked, now)),
          format_uptime(row.uptime_24h),
          std::move(detail)};
}

// Pads every cell but the last to its column's width; colours go around the
// padded text so that they do not count.
std::string line(const Cells& row, const std::array<std::size_t, kColumns>& widths,
                 const std::array<std::string_view, kColumns>& paint, bool with_uptime) {
  std::string out;
  for (std::size_t i = 0; i < kColumns; ++i) {
    if (i == kUptimeColumn && !with_uptime) {
      continue;
    }
    std::string cell = row.at(i);
    if (i + 1 < kColumns) {
      // The widths must cover this very cell: the subtraction is unsigned and would wrap for a
      // longer text. With a width of 6, "UP" gets 6 - 2 + 2 = 6 spaces, the last two being the gap
      // between columns.
      cell += std::string(widths.at(i) - width(cell) + 2, ' ');
    }
    out += paint.at(i).empty() ? cell : fmt::format("{}{}{}", paint.at(i), cell, log::kReset);
  }
  return out + "\n";
}

std::array<std::string_view, kColumns> paint_of(const StatusRow& row, bool colour) {
  if (!colour) {
    return {};
  }
  const auto level =
      row.online && !failing(row) && !slow(row) ? log::Level::info : log::Level::warn;
  // An empty entry leaves its cell unpainted; only the status and the two time columns get a
  // colour.
  return {log::level_colour(level), "", log::kDim, log::kDim, "", ""};
}

// The URLs of the target file, read as a cycle reads them (settings lines
// and mail settings play no part here).
Result<std::set<std::string>> watched_urls(const std::filesystem::path& config) {
  Result<std::vector<MonitorTarget>> targets = load_targets(config);
  if (!targets) {
    return std::move(targets).error();
  }
  std::set<std::string> urls;
  for (const MonitorTarget& target : *targets) {
    // The state file names its records by this key and not by the bare URL, so an entry with a
    // check matches only its own record.
    urls.insert(record_key(target.url, target.check));
  }
  return urls;
}

Result<std::vector<StatusRow>> state_rows(const std::filesystem::path& path) {
  auto text = read_state_text(path);
  if (!text) {
    return std::move(text).error();
  }
  std::vector<StatusRow> rows;
  // A file made by hand (touch, an editor) before the first save holds no URL.
  if (!*text || trim(**text).empty()) {
    return rows;
  }
  auto state = parse_state(**text);
  if (!state) {
    return std::move(state).error().context(fmt::format("failed to parse {}", path.string()));
  }
  for (auto& [url, record] : state->urls) {
    // `watched` and `confirm_cycles` are placeholders that status_report overwrites. The failure
    // count is dropped for a down row.
    rows.push_back(StatusRow{.url = url,
                             .online = record.online,
                             .last_checked = record.last_checked,
                             .last_detail = std::move(record.last_detail),
                             .down_since = record.down_since,
                             .watched = true,
                             .failures = record.online ? record.failures.value_or(0) : 0,
                             .confirm_cycles = 0,
                             .slow_ms = record.slow_ms});
  }
  return rows;
}

void add_history(std::vector<StatusRow>& rows, const Args& args, UtcTime now,
                 std::string& warning) {
  std::vector<std::string> urls;
  urls.reserve(rows.size());
  // The URLs are asked for in row order, because the loop below pairs figures and rows by index.
  std::ranges::transform(rows, std::back_inserter(urls),
                         [](const StatusRow& row) { return row.url; });
  Result<HistoryReader> reader = HistoryReader::open(*args.history);
  // A failed open is carried on as a failed query, so both end in the one warning below.
  Result<std::vector<UrlHistory>> figures = reader
                                                ? reader->urls(urls, now, HistoryDetail::splits)
                                                : Result<std::vector<UrlHistory>>(reader.error());
  if (!figures) {
    warning += fmt::format("cannot show the uptime: {}\n", printable(figures.error().one_line()));
    return;
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i].uptime_24h = (*figures)[i].last_24h.uptime();
    // Where the state file keeps no start of an outage, the history may.
    if (!rows[i].online && !rows[i].down_since) {
      rows[i].down_since = (*figures)[i].down_since;
    }
  }
}

}  // namespace

std::string render_status(std::vector<StatusRow> rows, UtcTime now, bool colour,
                          std::string_view config_name, bool with_uptime) {
  // A stable sort keeps the incoming order within a group, so the order by URL has to come from
  // the caller.
  std::ranges::stable_sort(
      rows, [](const StatusRow& a, const StatusRow& b) { return rank(a) < rank(b); });
  std::vector<Cells> body;
  std::array<std::size_t, kColumns> widths{};
  for (std::size_t i = 0; i < kColumns; ++i) {
    // Starting from the header keeps a column at least as wide as its title.
    widths.at(i) = width(kHeader.at(i));
  }
  for (const StatusRow& row : rows) {
    body.push_back(cells(row, now, config_name));
    for (std::size_t i = 0; i < kColumns; ++i) {
      widths.at(i) = std::max(widths.at(i), width(body.back().at(i)));
    }
  }
  std::string out = line(kHeader, widths, {}, with_uptime);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    out += line(body[i], widths, paint_of(rows[i], colour), with_uptime);
  }
  return out;
}

Result<StatusReport> status_report(const Args& args, UtcTime now, bool colour) {
  auto rows = state_rows(args.state);
  if (!rows) {
    return std::move(rows).error();
  }
  StatusReport report;
  // Returns before the target file and the history are looked at, with exit status 0 and no
  // warning.
  if (rows->empty()) {
    report.table = fmt::format("No URL has been checked yet ({} holds none).\n",
                               printable(args.state.string()));
    return report;
  }
  auto watched = watched_urls(args.config);
  if (!watched) {
    report.warning = fmt::format("cannot tell which URLs are still watched: {}\n",
                                 printable(watched.error().one_line()));
  }
  for (StatusRow& row : *rows) {
    // When the target file cannot be read, every row counts as watched, so a down URL still gives
    // exit status 1.
    row.watched = !watched || watched->contains(row.url);
    // With a confirmation count of 1 the first down cycle is already enough, so there is no goal
    // to show.
    row.confirm_cycles = args.confirm_cycles > 1 ? args.confirm_cycles : 0;
    if (!row.online && row.watched) {
      report.exit_status = 1;
    }
  }
  const bool with_uptime = args.history.has_value();
  if (with_uptime) {
    add_history(*rows, args, now, report.warning);
  }
  report.table = render_status(std::move(*rows), now, colour, args.config.string(), with_uptime);
  return report;
}

}  // namespace siteward
