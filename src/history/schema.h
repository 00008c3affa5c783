#pragma once

#include "common/error.h"
#include "history/sqlite.h"

namespace siteward {

// Brings an open history up to this program's schema in one transaction,
// creating it in an empty file. A newer schema is refused untouched.
[[nodiscard]] Result<void> prepare_schema(sql::Database& db);

// Refuses a file of a newer schema, and one that holds none yet.
[[nodiscard]] Result<void> check_readable_schema(sql::Database& db);

}  // namespace siteward
