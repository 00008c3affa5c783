#pragma once

#include <filesystem>
#include <span>

#include "common/error.h"
#include "report/snapshot.h"
#include "report/status_page.h"
#include "state/metrics.h"
#include "state/text_file.h"

// The files of the status page in the directory that a web server serves.
namespace siteward {

// Writes `dir`/index.html (the page) and `dir`/status.json, each replaced the
// way the state file is (a temporary file beside it, flushed, then renamed),
// with mode 0644 whatever the umask, so a web server running as another user
// can read them. `dir` must exist. Only a regular file (or none) is replaced,
// and never one of `keep` (the target and state files). Fails with "failed
// to write PATH" and the cause, leaving the old file; index.html is written
// first, and a failed one leaves status.json as it was.
[[nodiscard]] Result<void> write_status_page(const std::filesystem::path& dir,
                                             const Snapshot& snapshot,
                                             const PageSettings& settings = {},
                                             std::span<const KeptFile> keep = {},
                                             const WriteBytes& write_bytes = write_all);

}  // namespace siteward
