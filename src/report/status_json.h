#pragma once

#include <string>

#include "report/snapshot.h"

// status.json: the status page's data for scripts.
namespace siteward {

// One JSON document (UTF-8, one line, ending in a line feed): when it was
// made, a summary of the states, a member per target in file order (state,
// since, last check, uptime per window, response times, incidents, and the
// daily figures of the last 90 days) and the incidents of the last 30 days,
// newest first. Times are RFC 3339 in UTC; a figure nothing is known of is
// null. Text that is not UTF-8 has U+FFFD in place of its bad bytes.
[[nodiscard]] std::string render_status_json(const Snapshot& snapshot);

}  // namespace siteward
