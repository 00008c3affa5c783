#pragma once

#include <string>

#include "report/snapshot.h"

// status.json: the status page's data for scripts.
namespace siteward {

// The document that `--status --json` prints (see render_json), on one line,
// with one more member per target when the snapshot has a history: "days",
// the figures of each of the last 90 UTC days as arrays, oldest first, from
// the day named "first" (null when there is none).
[[nodiscard]] std::string render_status_json(const Snapshot& snapshot);

// The same document in `out`, in place of what it held, in the memory it
// holds (see render_status_page_into).
void render_status_json_into(std::string& out, const Snapshot& snapshot);

}  // namespace siteward
