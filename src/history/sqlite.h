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
namespace siteward::sql {

class Statement;

class Database {
 public:
  enum class Mode { read_write_create, read_only };

  // Opens the file; a busy database is waited for up to `busy` before a
  // statement fails.
  [[nodiscard]] static Result<Database> open(const std::filesystem::path& path, Mode mode,
                                             std::chrono::milliseconds busy);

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
  explicit Database(sqlite3* db) : db_(db) {}
  [[nodiscard]] Error failure(std::string_view what) const;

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
  explicit Statement(sqlite3_stmt* statement) : statement_(statement) {}

  std::unique_ptr<sqlite3_stmt, Finalize> statement_;
};

}  // namespace siteward::sql
