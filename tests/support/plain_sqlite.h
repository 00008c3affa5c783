#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <string>

namespace siteward::testing {

// Runs `sql` on the database file at `path` (created when missing) as any
// other program would, without the distrust of siteward's connections:
// how a test plants in a file what siteward must refuse. Returns SQLite's
// error, empty when all went well.
inline std::string plain_sqlite(const std::filesystem::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string error;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK ||
      sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    error = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
  }
  sqlite3_close(db);
  return error;
}

}  // namespace siteward::testing
