#include "history/schema.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "history/history.h"
#include "history/latest_checks.h"

namespace siteward {
namespace {

// Step N takes a file from version N to N + 1. A later version adds a step
// here and never edits an earlier one.
//
// The checks and roll-ups are keyed by time first: a cycle's rows then land
// side by side at the end of each table, so a cycle of a thousand URLs
// touches a few pages instead of one per URL, and old checks go from the
// front. Readers take all URLs of a range in one pass. `days` is the sum of
// `hours` per UTC day, so that a 90-day window reads 90 rows per URL. The
// hour of a URL's latest check is rolled up beside that check, and moves to
// `hours` and `days` when a later hour begins.
//
// A step may end with code of its own, run in the same transaction.
struct Step {
  std::string_view sql;
  Result<void> (*then)(sql::Database&) = nullptr;
};

Result<void> move_latest_checks_to_one_row(sql::Database& db);

constexpr std::array<Step, kHistorySchemaVersion> kSteps = {{
    {R"sql(
CREATE TABLE urls (
  id INTEGER PRIMARY KEY,
  url TEXT NOT NULL UNIQUE,
  last_at INTEGER,
  last_online INTEGER,
  last_slow INTEGER,
  open_incident INTEGER,
  hour INTEGER,
  up_ms INTEGER NOT NULL DEFAULT 0,
  degraded_ms INTEGER NOT NULL DEFAULT 0,
  down_ms INTEGER NOT NULL DEFAULT 0,
  unknown_ms INTEGER NOT NULL DEFAULT 0,
  checks INTEGER NOT NULL DEFAULT 0,
  up_checks INTEGER NOT NULL DEFAULT 0,
  response_sum_ms INTEGER NOT NULL DEFAULT 0,
  response_max_ms INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE checks (
  at INTEGER NOT NULL,
  url_id INTEGER NOT NULL,
  online INTEGER NOT NULL,
  slow INTEGER NOT NULL,
  response_ms INTEGER NOT NULL,
  cause TEXT,
  PRIMARY KEY (at, url_id)
) WITHOUT ROWID;
CREATE TABLE hours (
  hour INTEGER NOT NULL,
  url_id INTEGER NOT NULL,
  up_ms INTEGER NOT NULL,
  degraded_ms INTEGER NOT NULL,
  down_ms INTEGER NOT NULL,
  unknown_ms INTEGER NOT NULL,
  checks INTEGER NOT NULL,
  up_checks INTEGER NOT NULL,
  response_sum_ms INTEGER NOT NULL,
  response_max_ms INTEGER NOT NULL,
  PRIMARY KEY (hour, url_id)
) WITHOUT ROWID;
CREATE TABLE days (
  day INTEGER NOT NULL,
  url_id INTEGER NOT NULL,
  up_ms INTEGER NOT NULL,
  degraded_ms INTEGER NOT NULL,
  down_ms INTEGER NOT NULL,
  unknown_ms INTEGER NOT NULL,
  checks INTEGER NOT NULL,
  up_checks INTEGER NOT NULL,
  response_sum_ms INTEGER NOT NULL,
  response_max_ms INTEGER NOT NULL,
  PRIMARY KEY (day, url_id)
) WITHOUT ROWID;
CREATE TABLE incidents (
  id INTEGER PRIMARY KEY,
  url_id INTEGER NOT NULL,
  start_at INTEGER NOT NULL,
  end_at INTEGER,
  cause TEXT NOT NULL,
  alerted INTEGER NOT NULL
);
CREATE INDEX incidents_by_url ON incidents (url_id, start_at);
)sql"},
    // Rewriting a row per URL was most of a cycle's cost: the latest checks
    // of all URLs become one value, rewritten once per cycle.
    {R"sql(
CREATE TABLE latest (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  checks BLOB NOT NULL
);
)sql",
     move_latest_checks_to_one_row},
    // Readers judged the span after each URL's latest check by their own
    // interval, not that of the siteward that wrote it: the writer keeps the
    // longest span it vouches for beside the latest checks. From this version
    // on a row of `urls` is a record of the state file, by its key; a plain
    // entry's key is its URL, so every row there is stays with its entry.
    {R"sql(
ALTER TABLE latest ADD COLUMN longest_span_ms INTEGER;
)sql"},
}};

// What the steps create, and from which version on: a later step that
// creates or drops an object says so here. A file holding anything else
// (a trigger, a view, a table or index of its own) was not made by
// siteward, and what it holds may run or weigh on every write.
struct Object {
  std::string_view type;
  std::string_view name;
  std::string_view table;
  std::int64_t since;
};

constexpr std::array<Object, 8> kObjects = {{
    {"table", "urls", "urls", 1},
    {"index", "sqlite_autoindex_urls_1", "urls", 1},
    {"table", "checks", "checks", 1},
    {"table", "hours", "hours", 1},
    {"table", "days", "days", 1},
    {"table", "incidents", "incidents", 1},
    {"index", "incidents_by_url", "incidents", 1},
    {"table", "latest", "latest", 2},
}};

// SQLite's own statistics (ANALYZE, PRAGMA optimize) steer its planner only.
constexpr std::array<std::string_view, 2> kStatistics = {"sqlite_stat1", "sqlite_stat4"};

// A row of sqlite_schema.
struct SchemaObject {
  std::string type;
  std::string name;
  std::string table;
};

bool made_here(const SchemaObject& found, std::int64_t version) {
  if (found.type == "table" && std::ranges::find(kStatistics, found.name) != kStatistics.end()) {
    return true;
  }
  return std::ranges::any_of(kObjects, [&](const Object& known) {
    return known.since <= version && known.type == found.type && known.name == found.name &&
           known.table == found.table;
  });
}

std::string object_text(const SchemaObject& object) {
  std::string text = fmt::format("{} \"{}\"", object.type, object.name);
  if (object.table != object.name) {
    text += fmt::format(" on \"{}\"", object.table);
  }
  return text;
}

// The objects of a file of `version` that siteward did not create, named;
// a long list names the first few.
Result<void> check_objects(sql::Database& db, std::int64_t version) {
  Result<sql::Statement> query = db.prepare("SELECT type, name, tbl_name FROM sqlite_schema");
  if (!query) {
    return std::move(query).error();
  }
  constexpr std::size_t kNamed = 5;
  std::vector<std::string> named;
  std::size_t foreign = 0;
  for (;;) {
    Result<bool> row = query->step();
    if (!row) {
      return std::move(row).error();
    }
    if (!*row) {
      break;
    }
    const SchemaObject found{query->text(0), query->text(1), query->text(2)};
    if (!made_here(found, version) && ++foreign <= kNamed) {
      named.push_back(object_text(found));
    }
  }
  if (foreign == 0) {
    return {};
  }
  if (foreign > kNamed) {
    named.push_back(fmt::format("{} more", foreign - kNamed));
  }
  return Error(fmt::format("it holds what siteward did not create ({}); it is left untouched",
                           fmt::join(named, ", ")));
}

constexpr std::array<std::string_view, 13> kLatestColumns = {
    "last_at",   "last_online",     "last_slow",      "open_incident", "hour",
    "up_ms",     "degraded_ms",     "down_ms",        "unknown_ms",    "checks",
    "up_checks", "response_sum_ms", "response_max_ms"};

Result<void> move_latest_checks_to_one_row(sql::Database& db) {
  Result<sql::Statement> rows = db.prepare(
      fmt::format("SELECT id, {} FROM urls ORDER BY id", fmt::join(kLatestColumns, ", ")));
  if (!rows) {
    return std::move(rows).error();
  }
  std::vector<LatestCheck> latest;
  for (;;) {
    Result<bool> row = rows->step();
    if (!row) {
      return std::move(row).error();
    }
    if (!*row) {
      break;
    }
    const sql::Statement& r = *rows;
    latest.push_back({.url_id = r.integer(0),
                      .at = r.maybe_integer(1),
                      .online = r.integer(2) != 0,
                      .slow = r.integer(3) != 0,
                      .open_incident = r.maybe_integer(4),
                      .hour = r.maybe_integer(5),
                      .running = {r.integer(6), r.integer(7), r.integer(8), r.integer(9),
                                  r.integer(10), r.integer(11), r.integer(12), r.integer(13)}});
  }
  rows->reset();
  Result<sql::Statement> insert = db.prepare("INSERT INTO latest (id, checks) VALUES (1, ?1)");
  if (!insert) {
    return std::move(insert).error();
  }
  if (Result<void> kept = insert->bind_blob(1, encode_latest_checks(latest)).run(); !kept) {
    return kept;
  }
  for (std::string_view column : kLatestColumns) {
    // The columns are constants of this program, never outside text.
    if (Result<void> dropped = db.exec(fmt::format("ALTER TABLE urls DROP COLUMN {}", column));
        !dropped) {
      return dropped;
    }
  }
  return {};
}

Error newer(std::int64_t version) {
  return Error(
      fmt::format("its schema version {} is newer than this siteward's ({}); it is left untouched",
                  version, kHistorySchemaVersion));
}

Result<void> migrate(sql::Database& db, std::int64_t from) {
  for (std::int64_t step = from; step < kHistorySchemaVersion; ++step) {
    const Step& next = kSteps.at(static_cast<std::size_t>(step));
    if (Result<void> done = db.exec(next.sql); !done) {
      return done;
    }
    if (next.then != nullptr) {
      if (Result<void> done = next.then(db); !done) {
        return done;
      }
    }
  }
  // The version is a constant of this program, never outside text.
  return db.exec(fmt::format("PRAGMA user_version = {}", kHistorySchemaVersion));
}

}  // namespace

Result<void> prepare_schema(sql::Database& db) {
  Result<std::int64_t> version = db.user_version();
  if (!version) {
    return std::move(version).error();
  }
  if (*version > kHistorySchemaVersion) {
    return newer(*version);
  }
  if (Result<void> known = check_objects(db, *version); !known) {
    return known;
  }
  if (*version == kHistorySchemaVersion) {
    return {};
  }
  if (Result<void> wal = db.exec("PRAGMA journal_mode = WAL"); !wal) {
    return wal;
  }
  if (Result<void> begun = db.exec("BEGIN IMMEDIATE"); !begun) {
    return begun;
  }
  // Another process may have migrated it while this one waited.
  version = db.user_version();
  if (!version) {
    return std::move(version).error();
  }
  if (*version > kHistorySchemaVersion) {
    return newer(*version);
  }
  if (Result<void> known = check_objects(db, *version); !known) {
    return known;
  }
  if (Result<void> migrated = migrate(db, *version); !migrated) {
    return migrated;
  }
  return db.exec("COMMIT");
}

Result<void> check_readable_schema(sql::Database& db) {
  Result<std::int64_t> version = db.user_version();
  if (!version) {
    return std::move(version).error();
  }
  if (*version > kHistorySchemaVersion) {
    return newer(*version);
  }
  if (*version == 0) {
    return Error(fmt::format("it holds no history of schema version {}", kHistorySchemaVersion));
  }
  if (*version < kHistorySchemaVersion) {
    return Error(
        fmt::format("its schema version {} is older than this siteward's ({}); the next "
                    "cycle that writes it brings it up to date",
                    *version, kHistorySchemaVersion));
  }
  return check_objects(db, *version);
}

Result<void> check_known_objects(sql::Database& db) {
  return check_objects(db, kHistorySchemaVersion);
}

}  // namespace siteward
