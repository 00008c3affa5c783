#pragma once

#include "common/error.h"
#include "history/sqlite.h"

namespace siteward {

// Brings an open history up to this program's schema in one transaction,
// creating it in an empty file. A newer schema, and a file that holds what
// siteward did not create (a trigger, a view, a table or index of its own),
// are refused untouched, the latter with what it holds named.
[[nodiscard]] Result<void> prepare_schema(sql::Database& db);

// Refuses a file of a newer schema, one that holds none yet, and one that
// holds what siteward did not create.
[[nodiscard]] Result<void> check_readable_schema(sql::Database& db);

// Refuses a file of this program's schema that holds what siteward did not
// create since it was opened.
[[nodiscard]] Result<void> check_known_objects(sql::Database& db);

}  // namespace siteward
