#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "report/snapshot.h"

// Renderings of a snapshot, each a pure function of it. Text from the files
// (names, URLs, causes) is escaped for each output in one place: made
// printable for a terminal, encoded by the JSON writer for JSON.
namespace siteward {

// "99.95%": rounded down, so that only a spotless window reads "100%";
// "–" when nothing is known.
[[nodiscard]] std::string format_uptime(std::optional<double> ratio);

// --report: a header line, then one line per target, down ones first, then
// the failing ones, then the up ones, then those never checked, each group
// in file order; columns lined up.
[[nodiscard]] std::string render_report(const Snapshot& snapshot);

// --json: the snapshot as one JSON document, ending in a line feed. The
// history's members appear only when the snapshot has a history. The shape
// is described in the README.
[[nodiscard]] std::string render_json(const Snapshot& snapshot);

// 1 when a target of the snapshot is down now, else 0.
[[nodiscard]] int exit_status_of(const Snapshot& snapshot);

}  // namespace siteward
