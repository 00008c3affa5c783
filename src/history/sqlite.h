#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

struct sqlite3;
struct sqlite3_stmt;

// A thin seam over SQLite: a connection and its prepared statements, each an
// RAII owner, failures as Error values. Values reach SQL only through bind(),
// never through the text of a statement.
//
// A database file comes from outside, so a connection trusts nothing its
// schema holds: it runs no trigger, reads no view, lets no function of the
// schema run that may have side effects, loads no extension, and cannot be
// made to write the file behind SQLite's back (SQLite's defensive mode).
// Every statement (every exec()) is stopped once it has run longer than the
// connection's statement limit, then fails: a file cannot hang its reader.
namespace siteward::sql {

class Statement;
struct StatementClock;

// Far above any real statement of the history (pruning nine million checks
// in one statement takes under two seconds), and short of what a service
// manager waits for a stop.
inline constexpr std::chrono::seconds kStatementLimit{60};

class Database {
 public:
  enum class Mode { read_write_create, read_only };

  // Opens the file; a busy database is waited for up to `busy` before a
  // statement fails, and a statement that runs longer than `limit` is
  // stopped and fails.
  [[nodiscard]] static Result<Database> open(const std::filesystem::path& path, Mode mode,
                                             std::chrono::milliseconds busy,
                                             std::chrono::milliseconds limit = kStatementLimit);
  ~Database();
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;

  // Runs statements without parameters (the schema, pragmas, BEGIN, COMMIT).
  [[nodiscard]] Result<void> exec(std::string_view sql);
  [[nodiscard]] Result<Statement> prepare(std::string_view sql);
  [[nodiscard]] Result<std::int64_t> user_version();
  // Whether closing leaves the write-ahead log for a later connection
  // instead of folding it back into the file.
  void keep_log_on_close(bool keep);

 private:
  struct Close {
    void operator()(sqlite3* db) const;
  };
  Database(sqlite3* db, std::unique_ptr<StatementClock> clock);
  [[nodiscard]] Error failure(std::string_view what) const;

  // Before the connection, so that it outlives it; on the heap, so that the
  // connection and its statements keep its address across a move.
  std::unique_ptr<StatementClock> clock_;
  std::unique_ptr<sqlite3, Close> db_;
};

// Parameters keep their values across reset(): every run binds all of them.
class Statement {
 public:
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, std::string_view value);
  Statement& bind_null(int index);
  Statement& bind_blob(int index, std::string_view bytes);

  // Steps once: true while there is a row to read.
  [[nodiscard]] Result<bool> step();
  // Runs a statement that returns no rows, then makes it ready to run again.
  [[nodiscard]] Result<void> run();
  void reset();

  [[nodiscard]] std::int64_t integer(int column) const;
  [[nodiscard]] std::optional<std::int64_t> maybe_integer(int column) const;
  [[nodiscard]] std::string text(int column) const;
  // Valid until the statement steps again or is reset.
  [[nodiscard]] std::string_view blob(int column) const;

 private:
  friend class Database;
  struct Finalize {
    void operator()(sqlite3_stmt* statement) const;
  };
  Statement(sqlite3_stmt* statement, StatementClock* clock)
      : statement_(statement), clock_(clock) {}

  std::unique_ptr<sqlite3_stmt, Finalize> statement_;
  StatementClock* clock_;  // the connection's
};

}  // namespace siteward::sql
