#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "common/error.h"
#include "common/time.h"
#include "report/snapshot.h"

namespace siteward {

// Where a snapshot's facts are kept.
struct SnapshotSources {
  std::filesystem::path config;                  // the target file: which URLs, their names
  std::filesystem::path state;                   // their state now
  std::optional<std::filesystem::path> history;  // their figures, when one is kept
};

// The snapshot at `now`: one target per URL of the target file, in file
// order, named as its first entry names it. Reads the files, never writes
// them (the history is opened read-only). Fails with the target file's,
// the state file's or the history's read error.
[[nodiscard]] Result<Snapshot> build_snapshot(const SnapshotSources& sources, UtcTime now);

}  // namespace siteward
