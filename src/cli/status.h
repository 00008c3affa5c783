#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.h"
#include "common/error.h"
#include "common/time.h"

// `--status`: what the state file remembers, as a table for people.
namespace siteward {

// One URL of the state file as the table shows it.
struct StatusRow {
  std::string url;
  bool online = false;
  UtcTime last_checked;
  std::string last_detail;
  std::optional<UtcTime> down_since{};  // where the record, or the history, says so
  bool watched = true;                  // still in the target file
  // Down cycles counted while still up (not yet confirmed), and the count
  // that confirms them where known (0: not known).
  std::uint32_t failures = 0;
  std::uint8_t confirm_cycles = 0;
  std::optional<double> uptime_24h{};  // from the history, where it knows any time
  // Where the last check found it up but slower than its Slow threshold:
  // how long it took, in milliseconds.
  std::optional<std::uint32_t> slow_ms{};
};

struct StatusReport {
  std::string table;    // for standard output
  std::string warning;  // for standard error; empty when there is nothing to say
  int exit_status = 0;  // 1 when a URL of the target file is down
};

// The table: a header line, then one line per URL, down ones first, then
// the failing ones (down cycles counted but not yet confirmed: "FAILING 2 of
// 3"), then the slow ones (up, their detail saying how long the check took),
// then the up ones, each group in the byte order of the URLs; SINCE only
// on the first two; columns aligned, texts from the files
// made printable. `now` gives the ages; `colour` paints it like the log.
// URLs no longer watched are marked with `config_name`. `with_uptime` adds
// the column UPTIME 24H before DETAIL.
[[nodiscard]] std::string render_status(std::vector<StatusRow> rows, UtcTime now, bool colour,
                                        std::string_view config_name, bool with_uptime = false);

// Reads the state file (a missing one is empty) and the target file, only to
// mark the URLs no longer in it: a target file that cannot be read leaves them
// unmarked, with a warning. With a history, the uptime of the last 24 hours
// is shown, and a down URL whose record keeps no start of its outage is down
// since the history's open incident began; a history that cannot be read
// leaves both out, with a warning.
// Fails with the state file's read or parse error.
[[nodiscard]] Result<StatusReport> status_report(const Args& args, UtcTime now, bool colour);

}  // namespace siteward
