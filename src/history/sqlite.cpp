#include "history/sqlite.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <array>
#include <utility>

#include "common/time.h"

namespace siteward::sql {

// When the running statement began, and whether it was stopped for running
// too long. One connection runs one statement at a time.
struct StatementClock {
  using Clock = std::chrono::steady_clock;

  explicit StatementClock(std::chrono::milliseconds limit) : limit(limit) {}

  void start() {
    started = Clock::now();
    stopped = false;
  }

  std::chrono::milliseconds limit;
  Clock::time_point started = Clock::now();
  bool stopped = false;
};

namespace {

// SQLite asks whether to go on after this many steps of its machine: a few
// microseconds of work, so that the clock is read rarely and a statement
// overruns its limit by next to nothing.
constexpr int kStepsBetweenLooks = 10'000;

int on_progress(void* context) {
  StatementClock& clock = *static_cast<StatementClock*>(context);
  if (StatementClock::Clock::now() - clock.started > clock.limit) {
    clock.stopped = true;
  }
  return clock.stopped ? 1 : 0;
}

Error stopped_error(std::string_view what, const StatementClock& clock) {
  const auto limit = std::chrono::duration_cast<std::chrono::seconds>(clock.limit);
  const std::string length =
      limit.count() > 0 ? format_duration(limit) : fmt::format("{} ms", clock.limit.count());
  return Error(fmt::format("{}{}it ran longer than {} and was stopped", what,
                           what.empty() ? "" : ": ", length));
}

Error error_of(sqlite3* db, std::string_view what) {
  return Error(fmt::format("{}: {}", what, db != nullptr ? sqlite3_errmsg(db) : "out of memory"));
}

// What a file's schema holds is the file's author's code, not this
// program's: none of it runs here. Trusted_schema off keeps functions with
// side effects out of what the schema's tables compute (defaults, checks,
// generated columns, indexes on expressions).
Result<void> distrust_schema(sqlite3* db) {
  constexpr std::array<std::pair<int, int>, 5> kSettings = {{
      {SQLITE_DBCONFIG_DEFENSIVE, 1},
      {SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0},
      {SQLITE_DBCONFIG_ENABLE_TRIGGER, 0},
      {SQLITE_DBCONFIG_ENABLE_VIEW, 0},
      {SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0},
  }};
  for (const auto& [setting, value] : kSettings) {
    int now = -1;
    if (sqlite3_db_config(db, setting, value, &now) != SQLITE_OK || now != value) {
      return Error(fmt::format("cannot open: this SQLite ({}) cannot be made to distrust the file",
                               sqlite3_libversion()));
    }
  }
  return {};
}

}  // namespace

Database::Database(sqlite3* db, std::unique_ptr<StatementClock> clock)
    : clock_(std::move(clock)), db_(db) {}
Database::~Database() = default;
Database::Database(Database&&) noexcept = default;
Database& Database::operator=(Database&&) noexcept = default;

void Database::Close::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

void Statement::Finalize::operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }

Result<Database> Database::open(const std::filesystem::path& path, Mode mode,
                                std::chrono::milliseconds busy, std::chrono::milliseconds limit) {
  // Counting every allocation takes a lock each time; nothing here reads
  // the counts. It can only be set before the library starts.
  static const bool uncounted = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
  (void)uncounted;
  const int flags =
      mode == Mode::read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  Database db(raw, std::make_unique<StatementClock>(limit));
  if (rc != SQLITE_OK) {
    return db.failure("cannot open");
  }
  if (Result<void> distrusted = distrust_schema(raw); !distrusted) {
    return distrusted.error();
  }
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, static_cast<int>(busy.count()));
  sqlite3_progress_handler(raw, kStepsBetweenLooks, on_progress, db.clock_.get());
  return db;
}

Error Database::failure(std::string_view what) const { return error_of(db_.get(), what); }

Result<void> Database::exec(std::string_view sql) {
  const std::string text(sql);
  clock_->start();
  if (sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    return clock_->stopped ? stopped_error("", *clock_) : Error(sqlite3_errmsg(db_.get()));
  }
  return {};
}

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  clock_->start();
  if (sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &raw, nullptr) !=
      SQLITE_OK) {
    return failure("cannot prepare a statement");
  }
  return Statement(raw, clock_.get());
}

void Database::keep_log_on_close(bool keep) {
  sqlite3_db_config(db_.get(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, keep ? 1 : 0, nullptr);
}

Result<std::int64_t> Database::user_version() {
  Result<Statement> query = prepare("PRAGMA user_version");
  if (!query) {
    return std::move(query).error();
  }
  Result<bool> row = query->step();
  if (!row) {
    return std::move(row).error();
  }
  return *row ? query->integer(0) : 0;
}

Statement& Statement::bind(int index, std::int64_t value) {
  sqlite3_bind_int64(statement_.get(), index, value);
  return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
  sqlite3_bind_text(statement_.get(), index, value.data(), static_cast<int>(value.size()),
                    SQLITE_TRANSIENT);
  return *this;
}

Statement& Statement::bind_null(int index) {
  sqlite3_bind_null(statement_.get(), index);
  return *this;
}

Statement& Statement::bind_blob(int index, std::string_view bytes) {
  sqlite3_bind_blob(statement_.get(), index, bytes.data(), static_cast<int>(bytes.size()),
                    SQLITE_TRANSIENT);
  return *this;
}

// A statement's time runs from its first step: the rows of one query share
// its limit.
Result<bool> Statement::step() {
  if (sqlite3_stmt_busy(statement_.get()) == 0) {
    clock_->start();
  }
  const int rc = sqlite3_step(statement_.get());
  if (rc == SQLITE_ROW) {
    return true;
  }
  if (rc == SQLITE_DONE) {
    return false;
  }
  if (clock_->stopped) {
    return stopped_error("cannot run a statement", *clock_);
  }
  return error_of(sqlite3_db_handle(statement_.get()), "cannot run a statement");
}

Result<void> Statement::run() {
  Result<bool> stepped = step();
  reset();
  if (!stepped) {
    return std::move(stepped).error();
  }
  return {};
}

void Statement::reset() { sqlite3_reset(statement_.get()); }

std::int64_t Statement::integer(int column) const {
  return sqlite3_column_int64(statement_.get(), column);
}

std::optional<std::int64_t> Statement::maybe_integer(int column) const {
  if (sqlite3_column_type(statement_.get(), column) == SQLITE_NULL) {
    return std::nullopt;
  }
  return integer(column);
}

std::string Statement::text(int column) const {
  const auto* bytes = sqlite3_column_text(statement_.get(), column);
  const int size = sqlite3_column_bytes(statement_.get(), column);
  return bytes == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(bytes), size);
}

std::string_view Statement::blob(int column) const {
  const void* bytes = sqlite3_column_blob(statement_.get(), column);
  const int size = sqlite3_column_bytes(statement_.get(), column);
  return bytes == nullptr ? std::string_view()
                          : std::string_view(static_cast<const char*>(bytes), size);
}

}  // namespace siteward::sql
