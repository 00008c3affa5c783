// The write path keeps, per URL, its latest check in `latest`: each new check
// closes the span since then and adds it to the hourly and daily roll-ups,
// so a reader sums roll-ups instead of walking checks. Times are
// milliseconds since the epoch throughout.
#include "history/history.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <iterator>
#include <map>
#include <span>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "history/latest_checks.h"
#include "history/schema.h"
#include "history/sqlite.h"
#include "history/time_split.h"

namespace siteward {
namespace {

using std::chrono::milliseconds;

constexpr std::int64_t kHour = 3'600'000;
constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kHoursPerDay = 24;
constexpr int kDays = 90;

std::int64_t day_of_hour(std::int64_t hour) {
  return hour >= 0 ? hour / kHoursPerDay : (hour - kHoursPerDay + 1) / kHoursPerDay;
}

void add_share(Delta& delta, SpanKind kind, std::int64_t millis) {
  switch (kind) {
    case SpanKind::degraded:
      delta.degraded += millis;
      [[fallthrough]];
    case SpanKind::up:
      delta.up += millis;
      break;
    case SpanKind::down:
      delta.down += millis;
      break;
    case SpanKind::unknown:
      delta.unknown += millis;
      break;
  }
}

// One roll-up upsert; `table` is one of two constants, never outside text.
std::string roll_up_sql(std::string_view table, std::string_view key) {
  return fmt::format(
      "INSERT INTO {0} ({1}, url_id, up_ms, degraded_ms, down_ms, unknown_ms, checks, up_checks, "
      "response_sum_ms, response_max_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
      "ON CONFLICT ({1}, url_id) DO UPDATE SET up_ms = up_ms + excluded.up_ms, degraded_ms = "
      "degraded_ms + excluded.degraded_ms, down_ms = down_ms + excluded.down_ms, unknown_ms = "
      "unknown_ms + excluded.unknown_ms, checks = checks + excluded.checks, up_checks = "
      "up_checks + excluded.up_checks, response_sum_ms = response_sum_ms + "
      "excluded.response_sum_ms, response_max_ms = max(response_max_ms, "
      "excluded.response_max_ms)",
      table, key);
}

}  // namespace

// The statements of the write path, prepared once per connection.
namespace {

// Each URL's latest check in the order of the URLs' ids, which is the order
// of the row of `latest`, and where each URL's is.
class LatestCache {
 public:
  [[nodiscard]] std::span<const LatestCheck> checks() const { return checks_; }

  // Stays valid until the next add().
  [[nodiscard]] LatestCheck* find(const std::string& url) {
    const auto it = place_.find(url);
    return it == place_.end() ? nullptr : &checks_[it->second];
  }

  // A URL that the file gave `id`. Ids only grow, so a URL comes last but
  // for a file whose ids say otherwise.
  LatestCheck& add(std::string url, std::int64_t id) {
    const auto at = std::ranges::upper_bound(checks_, id, {}, &LatestCheck::url_id);
    const auto i = static_cast<std::size_t>(at - checks_.begin());
    LatestCheck& added = *checks_.insert(at, LatestCheck{});
    added.url_id = id;
    if (i + 1 != checks_.size()) {
      for (auto& [other, place] : place_) {
        place += place >= i ? 1 : 0;
      }
    }
    place_.insert_or_assign(std::move(url), i);
    return added;
  }

  // What the row of `latest` knows of the URLs already added.
  void fill(std::span<const LatestCheck> known) {
    for (const LatestCheck& check : known) {
      const auto it = std::ranges::lower_bound(checks_, check.url_id, {}, &LatestCheck::url_id);
      if (it != checks_.end() && it->url_id == check.url_id) {
        *it = check;
      }
    }
  }

  void reserve(std::size_t urls) {
    checks_.reserve(urls);
    place_.reserve(urls);
  }

  void clear() {
    checks_.clear();
    place_.clear();
  }

 private:
  std::vector<LatestCheck> checks_;
  std::unordered_map<std::string, std::size_t> place_;
};

}  // namespace

struct HistoryWriter::Statements {
  sql::Statement insert_url;
  sql::Statement add_hour;
  sql::Statement add_day;
  sql::Statement add_check;
  sql::Statement add_checks;  // kChecksPerInsert of them at once
  sql::Statement open_incident;
  sql::Statement mark_alerted;
  sql::Statement close_incident;
  sql::Statement prune;
  sql::Statement data_version;
  sql::Statement all_urls;
  sql::Statement all_latest;
  sql::Statement save_latest;
  // The latest check of each URL as this connection last read or wrote
  // it; read again whenever another connection has written in between, or
  // a write failed.
  LatestCache latest;
  std::int64_t data_version_seen = -1;
};

namespace {

constexpr std::string_view kAddCheck =
    "INSERT OR REPLACE INTO checks (at, url_id, online, slow, response_ms, cause) VALUES (?1, ?2, "
    "?3, ?4, ?5, ?6)";
// A cycle's checks go in this many to a statement, which costs SQLite a
// fraction of a statement each.
constexpr int kChecksPerInsert = 16;
constexpr int kCheckColumns = 6;

// kAddCheck with kChecksPerInsert rows, which later rows replace earlier
// ones of the same time and URL just as single inserts in turn would.
std::string add_checks_sql() {
  std::string sql(kAddCheck.substr(0, kAddCheck.find("(?1")));
  for (int row = 0; row < kChecksPerInsert; ++row) {
    const int p = row * kCheckColumns;
    sql += fmt::format("{}(?{}, ?{}, ?{}, ?{}, ?{}, ?{})", row == 0 ? "" : ", ", p + 1, p + 2,
                       p + 3, p + 4, p + 5, p + 6);
  }
  return sql;
}
constexpr std::string_view kOpenIncident =
    "INSERT INTO incidents (url_id, start_at, cause, alerted) VALUES (?1, ?2, ?3, ?4) RETURNING id";
// In the order of the members of HistoryWriter::Statements.
std::vector<std::string> write_statements() {
  return {
      "INSERT INTO urls (url) VALUES (?1) RETURNING id",
      roll_up_sql("hours", "hour"),
      roll_up_sql("days", "day"),
      std::string(kAddCheck),
      add_checks_sql(),
      std::string(kOpenIncident),
      "UPDATE incidents SET alerted = 1 WHERE id = ?1",
      "UPDATE incidents SET end_at = max(start_at, ?2) WHERE id = ?1",
      "DELETE FROM checks WHERE at < ?1",
      "PRAGMA data_version",
      "SELECT id, url FROM urls ORDER BY id",
      "SELECT checks FROM latest WHERE id = 1",
      "INSERT OR REPLACE INTO latest (id, checks, longest_span_ms) VALUES (1, ?1, ?2)",
  };
}

// SQLite keeps flags as integers.
std::int64_t flag(bool value) { return value ? 1 : 0; }

// Runs a statement that returns one integer (RETURNING id, a pragma).
Result<std::int64_t> single_integer(sql::Statement& statement) {
  Result<bool> row = statement.step();
  const std::optional<std::int64_t> value =
      row && *row ? std::optional(statement.integer(0)) : std::nullopt;
  statement.reset();
  if (!row) {
    return std::move(row).error();
  }
  if (!value) {
    return Error("a statement returned no row");
  }
  return *value;
}

template <typename Fill>
Result<void> each_row(sql::Statement& query, Fill fill) {
  for (;;) {
    Result<bool> row = query.step();
    if (!row || !*row) {
      query.reset();
      return row ? Result<void>{} : std::move(row).error();
    }
    fill(query);
  }
}

// The one row of `latest`; none in a file that never held a check.
Result<std::vector<LatestCheck>> read_latest_checks(sql::Statement& query) {
  Result<bool> row = query.step();
  Result<std::vector<LatestCheck>> latest =
      !row   ? Result<std::vector<LatestCheck>>(std::move(row).error())
      : *row ? decode_latest_checks(query.blob(0))
             : Result<std::vector<LatestCheck>>(std::vector<LatestCheck>{});
  query.reset();
  return latest;
}

// One cycle's checks, in its transaction. What it learns of each URL's
// latest check goes straight into the connection's cache: a transaction
// that fails clears the cache, so that the next one reads the file again.
class CycleWrite {
 public:
  CycleWrite(HistoryWriter::Statements& s, const HistoryWrite& where) : s_(s), where_(where) {}

  Result<void> add(const CheckRecord& check) {
    Result<LatestCheck*> found = latest_of(check.url);
    if (!found) {
      return std::move(found).error();
    }
    LatestCheck& latest = **found;
    const std::int64_t at = to_millis(check.at);
    if (Result<void> rolled = roll_up(latest, check, at); !rolled) {
      return rolled;
    }
    if (Result<void> kept = keep(latest.url_id, check, at); !kept) {
      return kept;
    }
    if (Result<void> incident = track_incident(latest, check, at); !incident) {
      return incident;
    }
    // After a clock put right, the checks go on from this one: were the
    // latest to stay the later one, time would stand still until the clock
    // caught up with it. What is then counted twice the readers trim.
    latest.at = at;
    latest.online = check.online;
    latest.slow = check.slow;
    return {};
  }

  // Old checks go from the front of the table, once per cycle.
  Result<void> prune(UtcTime newest) {
    const std::int64_t oldest =
        to_millis(newest) - static_cast<std::int64_t>(where_.keep_days) * kDay;
    return s_.prune.bind(1, oldest).run();
  }

 private:
  // Points into the connection's cache, which stays valid while the
  // transaction lasts and is cleared when it fails.
  Result<LatestCheck*> latest_of(const std::string& url) {
    if (LatestCheck* known = s_.latest.find(url); known != nullptr) {
      return known;
    }
    s_.insert_url.bind(1, url);
    Result<std::int64_t> id = single_integer(s_.insert_url);
    if (!id) {
      return std::move(id).error();
    }
    return &s_.latest.add(url, *id);
  }

  // The span since the URL's latest check, and the check itself, in the
  // hours and days they fall in. A check dated before the latest (a clock
  // put right) adds no span.
  // The roll-up of the latest check's hour stays with that check; another
  // hour goes to `hours` and `days` once a check falls outside it.
  Result<void> roll_up(LatestCheck& latest, const CheckRecord& check, std::int64_t at) {
    const std::int64_t hour = hour_of(at);
    if (latest.at && latest.hour == hour && hour_of(*latest.at) == hour && at >= *latest.at) {
      // Most checks fall in the hour of the one before: only the running
      // roll-up changes.
      add_share(latest.running, span_after(latest, check, at), at - *latest.at);
      add_check(latest.running, check);
      return {};
    }
    std::map<std::int64_t, Delta> hours;
    if (latest.at) {
      const SpanKind kind = span_after(latest, check, at);
      for (const HourShare& share : split_by_hour(*latest.at, at)) {
        add_share(hours[share.hour], kind, share.millis);
      }
    }
    if (latest.hour) {
      hours[*latest.hour].add(latest.running);
    }
    add_check(hours[hour], check);
    latest.hour = hour;
    latest.running = hours[hour];
    hours.erase(hour);
    std::map<std::int64_t, Delta> days;
    for (const auto& [each, d] : hours) {
      days[day_of_hour(each)].add(d);
    }
    if (Result<void> added = add_all(s_.add_hour, latest.url_id, hours); !added) {
      return added;
    }
    return add_all(s_.add_day, latest.url_id, days);
  }

  SpanKind span_after(const LatestCheck& latest, const CheckRecord& check, std::int64_t at) const {
    const std::optional<std::int64_t> follows =
        check.follows ? std::optional(to_millis(*check.follows)) : std::nullopt;
    return span_kind_between(latest.online, latest.slow, *latest.at, at, follows,
                             where_.longest_span);
  }

  static void add_check(Delta& delta, const CheckRecord& check) {
    const std::int64_t response = check.online ? check.response_time.count() : 0;
    delta.checks += 1;
    delta.up_checks += check.online ? 1 : 0;
    delta.response += response;
    delta.response_max = std::max(delta.response_max, response);
  }

  static Result<void> add_all(sql::Statement& upsert, std::int64_t id,
                              const std::map<std::int64_t, Delta>& deltas) {
    for (const auto& [key, d] : deltas) {
      upsert.bind(1, key).bind(2, id).bind(3, d.up).bind(4, d.degraded).bind(5, d.down);
      upsert.bind(6, d.unknown).bind(7, d.checks).bind(8, d.up_checks).bind(9, d.response);
      upsert.bind(10, d.response_max);
      if (Result<void> added = upsert.run(); !added) {
        return added;
      }
    }
    return {};
  }

  Result<void> keep(std::int64_t id, const CheckRecord& check, std::int64_t at) {
    rows_.push_back({at, id, &check});
    return {};
  }

 public:
  // The checks kept so far, in their order.
  Result<void> insert_checks() {
    std::size_t next = 0;
    for (; rows_.size() - next >= kChecksPerInsert; next += kChecksPerInsert) {
      for (int row = 0; row < kChecksPerInsert; ++row) {
        bind_check(s_.add_checks, row * kCheckColumns, rows_[next + static_cast<std::size_t>(row)]);
      }
      if (Result<void> added = s_.add_checks.run(); !added) {
        return added;
      }
    }
    for (; next < rows_.size(); ++next) {
      bind_check(s_.add_check, 0, rows_[next]);
      if (Result<void> added = s_.add_check.run(); !added) {
        return added;
      }
    }
    rows_.clear();
    return {};
  }

 private:
  struct Row {
    std::int64_t at;
    std::int64_t url_id;
    const CheckRecord* check;
  };

  static void bind_check(sql::Statement& insert, int first, const Row& row) {
    const CheckRecord& check = *row.check;
    insert.bind(first + 1, row.at).bind(first + 2, row.url_id).bind(first + 3, flag(check.online));
    insert.bind(first + 4, flag(check.slow)).bind(first + 5, check.response_time.count());
    if (check.online) {
      insert.bind_null(first + 6);
    } else {
      insert.bind(first + 6, check.cause);
    }
  }

  // An outage begins with its first failed check and ends with the first
  // check that finds the URL up again.
  Result<void> track_incident(LatestCheck& latest, const CheckRecord& check, std::int64_t at) {
    if (check.online) {
      if (!latest.open_incident) {
        return {};
      }
      const std::int64_t id = *latest.open_incident;
      latest.open_incident.reset();
      return s_.close_incident.bind(1, id).bind(2, at).run();
    }
    if (latest.open_incident) {
      return check.down_alert ? s_.mark_alerted.bind(1, *latest.open_incident).run()
                              : Result<void>{};
    }
    s_.open_incident.bind(1, latest.url_id).bind(2, at).bind(3, check.cause);
    s_.open_incident.bind(4, flag(check.down_alert));
    Result<std::int64_t> id = single_integer(s_.open_incident);
    if (!id) {
      return std::move(id).error();
    }
    latest.open_incident = *id;
    return {};
  }

  HistoryWriter::Statements& s_;
  const HistoryWrite& where_;
  std::vector<Row> rows_;
};

// Every URL's latest check: the URLs from `urls`, what is known of them
// from `latest`.
Result<void> load_latest(HistoryWriter::Statements& s) {
  Result<std::vector<LatestCheck>> known = read_latest_checks(s.all_latest);
  if (!known) {
    return std::move(known).error();
  }
  s.latest.reserve(known->size());
  Result<void> urls = each_row(
      s.all_urls, [&s](const sql::Statement& row) { s.latest.add(row.text(1), row.integer(0)); });
  if (!urls) {
    return urls;
  }
  s.latest.fill(*known);
  return {};
}

// The cache back into its one row, with the longest span this writer
// vouches for, by which readers judge the span after each latest check.
Result<void> save_latest(HistoryWriter::Statements& s, milliseconds longest_span) {
  s.save_latest.bind_blob(1, encode_latest_checks(s.latest.checks()));
  return s.save_latest.bind(2, longest_span.count()).run();
}

// Every URL's latest check into the connection's cache, with the data
// version it belongs to. The version is read first, so that a commit from
// elsewhere in between leaves the version stale, never the cache.
Result<void> read_latest(HistoryWriter::Statements& s) {
  Result<std::int64_t> version = single_integer(s.data_version);
  if (!version) {
    return std::move(version).error();
  }
  s.latest.clear();
  s.data_version_seen = -1;
  if (Result<void> loaded = load_latest(s); !loaded) {
    return loaded;
  }
  s.data_version_seen = *version;
  return {};
}

// Folding the log back into the file on close costs two syncs and a copy of
// every page the log holds; a run of --once would pay it every cycle. A log
// left behind is read through by the next connection to open the file, so it
// is folded back once it outgrows this.
constexpr std::uintmax_t kLogKeptUpTo = 1 << 20;

bool log_worth_keeping(const std::filesystem::path& db) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(db.string() + "-wal", ec);
  return !ec && size < kLogKeptUpTo;
}

Error write_context(const HistoryWrite& where, Error e) {
  return std::move(e).context(fmt::format("cannot write the history {}", where.path.string()));
}

}  // namespace

HistoryWriter::HistoryWriter(HistoryWrite where, std::unique_ptr<sql::Database> db,
                             std::unique_ptr<Statements> statements)
    : where_(std::move(where)), db_(std::move(db)), statements_(std::move(statements)) {}
HistoryWriter::~HistoryWriter() = default;
HistoryWriter::HistoryWriter(HistoryWriter&&) noexcept = default;
HistoryWriter& HistoryWriter::operator=(HistoryWriter&&) noexcept = default;

Result<HistoryWriter> HistoryWriter::open(const HistoryWrite& where) {
  Result<sql::Database> db =
      sql::Database::open(where.path, sql::Database::Mode::read_write_create, where.busy_timeout);
  if (!db) {
    return write_context(where, std::move(db).error());
  }
  if (Result<void> schema = prepare_schema(*db); !schema) {
    return write_context(where, std::move(schema).error());
  }
  // In WAL mode a commit that skips the sync can be lost on power failure,
  // never corrupt the file; a lost cycle of history is the lesser cost.
  if (Result<void> sync = db->exec("PRAGMA synchronous = NORMAL"); !sync) {
    return write_context(where, std::move(sync).error());
  }
  std::vector<sql::Statement> p;
  for (const std::string& text : write_statements()) {
    Result<sql::Statement> statement = db->prepare(text);
    if (!statement) {
      return write_context(where, std::move(statement).error());
    }
    p.push_back(std::move(statement).value());
  }
  auto statements = std::make_unique<Statements>(Statements{std::move(p[0]),
                                                            std::move(p[1]),
                                                            std::move(p[2]),
                                                            std::move(p[3]),
                                                            std::move(p[4]),
                                                            std::move(p[5]),
                                                            std::move(p[6]),
                                                            std::move(p[7]),
                                                            std::move(p[8]),
                                                            std::move(p[9]),
                                                            std::move(p[10]),
                                                            std::move(p[11]),
                                                            std::move(p[12]),
                                                            {},
                                                            -1});
  if (Result<void> read = read_latest(*statements); !read) {
    return write_context(where, std::move(read).error());
  }
  return HistoryWriter(where, std::make_unique<sql::Database>(std::move(db).value()),
                       std::move(statements));
}

Result<void> HistoryWriter::write(std::span<const CheckRecord> checks) {
  if (Result<void> begun = db_->exec("BEGIN IMMEDIATE"); !begun) {
    return write_context(where_, std::move(begun).error());
  }
  Result<std::int64_t> version = single_integer(statements_->data_version);
  Result<void> written = version ? Result<void>{} : Result<void>(version.error());
  if (written && *version != statements_->data_version_seen) {
    // Another process wrote since: perhaps to the schema as well.
    written = check_known_objects(*db_);
    if (written) {
      written = read_latest(*statements_);
    }
  }
  CycleWrite cycle(*statements_, where_);
  for (const CheckRecord& check : checks) {
    if (!written) {
      break;
    }
    written = cycle.add(check);
  }
  if (written) {
    written = cycle.insert_checks();
  }
  if (written) {
    written = save_latest(*statements_, where_.longest_span);
  }
  if (written && !checks.empty()) {
    written = cycle.prune(checks.back().at);
  }
  if (written) {
    written = db_->exec("COMMIT");
  }
  if (!written) {
    (void)db_->exec("ROLLBACK");
    statements_->latest.clear();
    statements_->data_version_seen = -1;
    return write_context(where_, std::move(written).error());
  }
  db_->keep_log_on_close(log_worth_keeping(where_.path));
  return {};
}

Result<void> write_history(const HistoryWrite& where, std::span<const CheckRecord> checks) {
  Result<HistoryWriter> writer = HistoryWriter::open(where);
  if (!writer) {
    return std::move(writer).error();
  }
  return writer->write(checks);
}

// ---- Reading ----

struct HistoryReader::Queries {
  sql::Database db;
  std::vector<sql::Statement> s;  // in the order of kReadStatements
};

namespace {

enum Query {
  kUrlRow,
  kLatest,
  kDayRows,
  kHourRows,
  kTodayRows,
  kChecks,
  kIncidentDays,
  kIncidentCounts,
  kIncidents,
  kLastIncident,
  kIncidentStart
};

// The incident queries take the ids of the URLs asked for as a JSON array
// (?2), so that their limit and counts are of those URLs alone.
constexpr std::array<std::string_view, 11> kReadStatements = {
    "SELECT id FROM urls WHERE url = ?1",
    "SELECT checks, longest_span_ms FROM latest WHERE id = 1",
    "SELECT day, url_id, up_ms, degraded_ms, down_ms, unknown_ms FROM days WHERE day >= ?1 AND "
    "day < ?2",
    "SELECT hour, url_id, up_ms, degraded_ms, down_ms, unknown_ms FROM hours WHERE hour >= ?1 "
    "AND hour < ?2",
    "SELECT hour, url_id, up_ms, degraded_ms, down_ms, unknown_ms FROM hours WHERE hour >= ?1 "
    "AND hour <= ?2",
    "SELECT at, url_id, response_ms, online FROM checks WHERE at >= ?1 AND at <= ?2 ORDER BY at, "
    "url_id",
    "SELECT url_id, start_at / 86400000, count(*) FROM incidents WHERE start_at >= ?1 AND url_id "
    "IN (SELECT value FROM json_each(?2)) GROUP BY 1, 2",
    "SELECT url_id, count(*) FROM incidents WHERE start_at >= ?1 AND url_id IN (SELECT value FROM "
    "json_each(?2)) GROUP BY url_id",
    "SELECT url_id, start_at, end_at, cause, alerted FROM incidents WHERE start_at >= ?1 AND "
    "url_id "
    "IN (SELECT value FROM json_each(?2)) ORDER BY start_at DESC, id DESC LIMIT ?3",
    "SELECT start_at, end_at, cause, alerted FROM incidents WHERE url_id = ?1 ORDER BY start_at "
    "DESC LIMIT 1",
    "SELECT start_at FROM incidents WHERE id = ?1",
};

// The incidents listed in full; older ones are only counted on their days.
constexpr std::int64_t kRecentDays = 30;

// The history keeps milliseconds; figures are shown in whole seconds.
std::chrono::seconds whole_seconds(std::int64_t millis) {
  return std::chrono::duration_cast<std::chrono::seconds>(milliseconds(millis));
}

TimeSplit split_of(const sql::Statement& row, int first) {
  const auto s = [&row](int i) { return whole_seconds(row.integer(i)); };
  return {s(first), s(first + 1), s(first + 2), s(first + 3)};
}

void add(TimeSplit& to, const TimeSplit& more) {
  to.up += more.up;
  to.degraded += more.degraded;
  to.down += more.down;
  to.unknown += more.unknown;
}

void add_to(TimeSplit& split, SpanKind kind, std::int64_t millis) {
  TimeSplit more;
  const std::chrono::seconds seconds = whole_seconds(millis);
  switch (kind) {
    case SpanKind::degraded:
      more.degraded = seconds;
      more.up = seconds;
      break;
    case SpanKind::up:
      more.up = seconds;
      break;
    case SpanKind::down:
      more.down = seconds;
      break;
    case SpanKind::unknown:
      more.unknown = seconds;
      break;
  }
  add(split, more);
}

// Columns from `first`: start, end, cause, alerted.
Incident incident_of(const sql::Statement& row, int first, const std::string& url) {
  Incident incident;
  incident.url = url;
  incident.name = url;
  incident.start = from_millis(row.integer(first));
  if (const auto end = row.maybe_integer(first + 1)) {
    incident.end = from_millis(*end);
  }
  incident.cause = row.text(first + 2);
  incident.alerted = row.integer(first + 3) != 0;
  return incident;
}

// A window of the roll-ups: the current hour and those before it from
// `first_hour`; whole days from `first_day` come from `days`, the hours
// before that day from `hours`.
struct Window {
  std::int64_t first_hour = 0;
  std::int64_t first_day = 0;
  TimeSplit UrlHistory::*split = nullptr;
};

struct Known {
  std::int64_t id = 0;
  std::size_t index = 0;  // into the URLs asked for
  std::optional<std::int64_t> last_at;
  bool online = false;
  bool slow = false;
  std::optional<std::int64_t> hour;  // of the roll-up `running`
  TimeSplit running;
  std::optional<std::int64_t> open_incident;
};

Known known_of(std::int64_t id, std::size_t index, const LatestCheck& latest) {
  const Delta& r = latest.running;
  return {.id = id,
          .index = index,
          .last_at = latest.at,
          .online = latest.online,
          .slow = latest.slow,
          .hour = latest.hour,
          .running = {whole_seconds(r.up), whole_seconds(r.degraded), whole_seconds(r.down),
                      whole_seconds(r.unknown)},
          .open_incident = latest.open_incident};
}

// The URLs asked for, by their ids in the file. A file this program wrote
// numbers its URLs from one without gaps, so a table indexed by id serves
// for the rows of every URL in a range; any other id is looked up by hash.
class KnownUrls {
 public:
  void add(std::int64_t id, const Known& known) {
    const auto at = static_cast<std::uint32_t>(known_.size());
    known_.push_back(known);
    if (id >= 0 && id < kDirect) {
      const auto slot = static_cast<std::size_t>(id);
      slots_.resize(std::max(slots_.size(), slot + 1), kNone);
      slots_[slot] = at;
    } else {
      far_.emplace(id, at);
    }
  }

  [[nodiscard]] const Known* find(std::int64_t id) const {
    if (id >= 0 && static_cast<std::uint64_t>(id) < slots_.size()) {
      const std::uint32_t at = slots_[static_cast<std::size_t>(id)];
      return at == kNone ? nullptr : &known_[at];
    }
    const auto it = far_.find(id);
    return it == far_.end() ? nullptr : &known_[it->second];
  }

  [[nodiscard]] const std::vector<Known>& all() const { return known_; }

 private:
  static constexpr std::int64_t kDirect = 1 << 20;
  static constexpr std::uint32_t kNone = UINT32_MAX;
  std::vector<Known> known_;
  std::vector<std::uint32_t> slots_;
  std::unordered_map<std::int64_t, std::uint32_t> far_;
};

class Reading {
 public:
  Reading(std::size_t urls, UtcTime now)
      : now_(to_millis(now)), figures_(urls), today_hours_(urls) {
    today_ = now_ / kDay;
    const std::int64_t hour = hour_of(now_);
    const std::array<std::pair<std::int64_t, TimeSplit UrlHistory::*>, 4> spans = {{
        {1, &UrlHistory::last_24h},
        {7, &UrlHistory::last_7d},
        {30, &UrlHistory::last_30d},
        {kDays, &UrlHistory::last_90d},
    }};
    for (std::size_t i = 0; i < spans.size(); ++i) {
      const std::int64_t first = hour - spans.at(i).first * kHoursPerDay + 1;
      windows_.at(i) = {first, day_of_hour(first + kHoursPerDay - 1), spans.at(i).second};
    }
    for (UrlHistory& f : figures_) {
      f.days.reserve(kDays);
      for (std::int64_t index = today_ - kDays + 1; index <= today_; ++index) {
        DaySplit split;
        split.day = std::chrono::sys_days(std::chrono::days(index));
        f.days.push_back(split);
      }
    }
  }

  [[nodiscard]] std::int64_t now() const { return now_; }
  [[nodiscard]] std::int64_t today() const { return today_; }
  [[nodiscard]] std::int64_t first_of_days() const { return today_ - kDays + 1; }
  [[nodiscard]] const std::array<Window, 4>& windows() const { return windows_; }
  std::vector<UrlHistory>& figures() { return figures_; }

  DaySplit* day(UrlHistory& f, std::int64_t index) const {
    const std::int64_t at = index - first_of_days();
    return at < 0 || at >= kDays ? nullptr : &f.days.at(static_cast<std::size_t>(at));
  }

  // A whole day before today.
  void add_day(std::size_t url, std::int64_t day, const TimeSplit& split) {
    UrlHistory& f = figures_.at(url);
    if (DaySplit* d = this->day(f, day); d != nullptr) {
      add(d->time, split);
    }
    for (const Window& w : windows_) {
      if (day >= w.first_day) {
        add(f.*w.split, split);
      }
    }
  }

  void add_hour(std::size_t url, std::size_t window, const TimeSplit& split) {
    add(figures_.at(url).*windows_.at(window).split, split);
  }

  // An hour of today up to the current one, or an hour of the windows
  // before today; an hour after now belongs to none.
  void add_any_hour(std::size_t url, std::int64_t hour, const TimeSplit& split) {
    if (hour > hour_of(now_)) {
      return;
    }
    if (hour >= today_ * kHoursPerDay) {
      add(today_hours_.at(url).at(static_cast<std::size_t>(hour - today_ * kHoursPerDay)), split);
      return;
    }
    UrlHistory& f = figures_.at(url);
    if (DaySplit* d = day(f, day_of_hour(hour)); d != nullptr) {
      add(d->time, split);
    }
    for (const Window& w : windows_) {
      if (hour >= w.first_hour) {
        add(f.*w.split, split);
      }
    }
  }

  void add_running_hour(const Known& known) {
    if (known.hour) {
      add_any_hour(known.index, *known.hour, known.running);
    }
  }

  // The span after the latest check, as if now were the next check.
  void add_open_span(const Known& known, milliseconds longest) {
    if (!known.last_at) {
      return;
    }
    figures_.at(known.index).last_slow = known.online && known.slow;
    const SpanKind kind =
        span_kind(known.online, known.slow, milliseconds(now_ - *known.last_at), longest);
    for (const HourShare& share : split_by_hour(*known.last_at, now_)) {
      TimeSplit split;
      add_to(split, kind, share.millis);
      add_any_hour(known.index, share.hour, split);
    }
  }

  // After a clock put right, the checks go on from the earlier time, and the
  // time dated ahead of it is counted again: no hour, day or window may hold
  // more than it spans. Today is read by the hour, so that an hour still to
  // come adds nothing now.
  void finish() {
    const auto since = [this](std::int64_t start) { return whole_seconds(now_ - start); };
    for (std::size_t url = 0; url < figures_.size(); ++url) {
      UrlHistory& f = figures_[url];
      for (std::int64_t i = 0; i < kHoursPerDay; ++i) {
        const std::int64_t hour = today_ * kHoursPerDay + i;
        const TimeSplit held = at_most(today_hours_[url].at(static_cast<std::size_t>(i)),
                                       std::min(since(hour * kHour), whole_seconds(kHour)));
        add(f.days.back().time, held);
        for (const Window& w : windows_) {
          add(f.*w.split, hour >= w.first_hour ? held : TimeSplit{});
        }
      }
      for (const Window& w : windows_) {
        f.*w.split = at_most(f.*w.split, since(w.first_hour * kHour));
      }
      for (DaySplit& d : f.days) {
        d.time = at_most(d.time, whole_seconds(kDay));
      }
    }
  }

 private:
  std::int64_t now_;
  std::int64_t today_ = 0;
  std::array<Window, 4> windows_{};
  std::vector<UrlHistory> figures_;
  std::vector<std::array<TimeSplit, kHoursPerDay>> today_hours_;  // of each URL
};

struct LatestRow {
  std::vector<LatestCheck> checks;
  // As the last writer vouched for; none from a file brought up to date but
  // not yet written, after whose latest checks all time is then unknown.
  milliseconds longest_span{};
};

Result<LatestRow> read_latest_row(sql::Statement& query) {
  Result<bool> row = query.step();
  if (!row || !*row) {
    query.reset();
    return row ? Result<LatestRow>(LatestRow{}) : Result<LatestRow>(std::move(row).error());
  }
  Result<std::vector<LatestCheck>> checks = decode_latest_checks(query.blob(0));
  const milliseconds longest(query.maybe_integer(1).value_or(0));
  query.reset();
  if (!checks) {
    return std::move(checks).error();
  }
  return LatestRow{std::move(checks).value(), longest};
}

// The median and the 95th percentile of `times`, which it reorders.
void add_percentiles(UrlHistory& f, std::vector<milliseconds>& times) {
  if (times.empty()) {
    return;
  }
  const auto nth = [&times](unsigned percent, std::size_t end) {
    // Nearest rank: the smallest value that `percent` of the values do not
    // exceed.
    const std::size_t rank = std::max<std::size_t>((times.size() * percent + 99) / 100, 1) - 1;
    const auto at = times.begin() + static_cast<std::ptrdiff_t>(rank);
    std::nth_element(times.begin(), at, times.begin() + static_cast<std::ptrdiff_t>(end));
    return rank;
  };
  const std::size_t p95 = nth(95, times.size());
  f.p95_24h = times[p95];
  // Everything before the 95th percentile is no greater than it.
  f.median_24h = times[nth(50, p95 + 1)];
}

// The checks of the last day of all URLs asked for, in one pass.
Result<void> read_responses(sql::Statement& checks, Reading& reading, const KnownUrls& known,
                            milliseconds longest) {
  std::vector<UrlHistory>& figures = reading.figures();
  // About one check per interval, half the longest span.
  const auto per_url =
      static_cast<std::size_t>(2 * kDay / std::max<std::int64_t>(longest.count(), 1) + 2);
  for (const Known& k : known.all()) {
    if (k.last_at && *k.last_at >= reading.now() - kDay) {
      figures[k.index].responses_24h.reserve(std::min<std::size_t>(per_url, 1 << 16));
    }
  }
  checks.bind(1, reading.now() - kDay).bind(2, reading.now());
  if (auto r = each_row(checks,
                        [&](const sql::Statement& row) {
                          if (const Known* k = known.find(row.integer(1))) {
                            figures[k->index].responses_24h.push_back(
                                {.at = from_millis(row.integer(0)),
                                 .response_time = milliseconds(row.integer(2)),
                                 .online = row.integer(3) != 0});
                          }
                        });
      !r) {
    return r;
  }
  std::vector<milliseconds> times;
  for (UrlHistory& f : figures) {
    times.clear();
    for (const ResponsePoint& point : f.responses_24h) {
      if (point.online) {
        times.push_back(point.response_time);
      }
    }
    add_percentiles(f, times);
  }
  return {};
}

// Since when each URL whose latest check was down is down: the start of its
// open incident.
Result<void> read_down_since(sql::Statement& query, Reading& reading, const KnownUrls& known) {
  std::vector<UrlHistory>& figures = reading.figures();
  for (const Known& k : known.all()) {
    if (!k.open_incident || k.online) {
      continue;
    }
    query.bind(1, *k.open_incident);
    if (auto r = each_row(query,
                          [&](const sql::Statement& row) {
                            figures[k.index].down_since = from_millis(row.integer(0));
                          });
        !r) {
      return r;
    }
  }
  return {};
}

// The ids of `known` as a JSON array, bound to the incident queries.
std::string ids_json(const KnownUrls& known) {
  std::string ids = "[";
  for (const Known& k : known.all()) {
    ids += fmt::format("{}{}", ids.size() > 1 ? "," : "", k.id);
  }
  return ids + "]";
}

// The incidents of the bars' days, counted per day.
Result<void> count_incident_days(sql::Statement& query, Reading& reading, const KnownUrls& known,
                                 const std::string& ids) {
  std::vector<UrlHistory>& figures = reading.figures();
  query.bind(1, reading.first_of_days() * kDay).bind(2, ids);
  return each_row(query, [&](const sql::Statement& row) {
    if (const Known* k = known.find(row.integer(0))) {
      if (DaySplit* d = reading.day(figures[k->index], row.integer(1))) {
        d->incidents += static_cast<std::uint32_t>(row.integer(2));
      }
    }
  });
}

// The incidents of the last 30 days: all counted, the most recent listed.
Result<void> read_recent_incidents(std::vector<sql::Statement>& q, Reading& reading,
                                   const KnownUrls& known, std::span<const std::string> urls,
                                   const std::string& ids) {
  std::vector<UrlHistory>& figures = reading.figures();
  const std::int64_t since = reading.now() - kRecentDays * kDay;
  q[kIncidentCounts].bind(1, since).bind(2, ids);
  if (auto r = each_row(q[kIncidentCounts],
                        [&](const sql::Statement& row) {
                          if (const Known* k = known.find(row.integer(0))) {
                            figures[k->index].incidents_30d =
                                static_cast<std::uint32_t>(row.integer(1));
                          }
                        });
      !r) {
    return r;
  }
  q[kIncidents].bind(1, since).bind(2, ids).bind(3, static_cast<std::int64_t>(kIncidentsListed));
  return each_row(q[kIncidents], [&](const sql::Statement& row) {
    if (const Known* k = known.find(row.integer(0))) {
      figures[k->index].incidents.push_back(incident_of(row, 1, urls[k->index]));
    }
  });
}

// The incidents of the last 30 days, those of the bars' days counted per
// day, and each URL's latest.
Result<void> read_incidents(std::vector<sql::Statement>& q, Reading& reading,
                            const KnownUrls& known, std::span<const std::string> urls) {
  const std::string ids = ids_json(known);
  if (auto r = count_incident_days(q[kIncidentDays], reading, known, ids); !r) {
    return r;
  }
  if (auto r = read_recent_incidents(q, reading, known, urls, ids); !r) {
    return r;
  }
  std::vector<UrlHistory>& figures = reading.figures();
  for (const Known& k : known.all()) {
    UrlHistory& f = figures[k.index];
    if (!f.incidents.empty()) {
      f.last_incident = f.incidents.front();
      continue;
    }
    q[kLastIncident].bind(1, k.id);
    if (auto r = each_row(q[kLastIncident],
                          [&](const sql::Statement& row) {
                            f.last_incident = incident_of(row, 0, urls[k.index]);
                          });
        !r) {
      return r;
    }
  }
  return {};
}

}  // namespace

HistoryReader::HistoryReader(std::unique_ptr<Queries> queries) : queries_(std::move(queries)) {}
HistoryReader::~HistoryReader() = default;
HistoryReader::HistoryReader(HistoryReader&&) noexcept = default;
HistoryReader& HistoryReader::operator=(HistoryReader&&) noexcept = default;

Result<HistoryReader> HistoryReader::open(const std::filesystem::path& path) {
  const auto context = [&path](Error e) {
    return std::move(e).context(fmt::format("cannot read the history {}", path.string()));
  };
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    return context(Error("no such file"));
  }
  Result<sql::Database> db =
      sql::Database::open(path, sql::Database::Mode::read_only, milliseconds(1000));
  if (!db) {
    return context(std::move(db).error());
  }
  if (Result<void> schema = check_readable_schema(*db); !schema) {
    return context(std::move(schema).error());
  }
  std::vector<sql::Statement> prepared;
  for (std::string_view text : kReadStatements) {
    Result<sql::Statement> statement = db->prepare(text);
    if (!statement) {
      return context(std::move(statement).error());
    }
    prepared.push_back(std::move(statement).value());
  }
  return HistoryReader(
      std::make_unique<Queries>(Queries{std::move(db).value(), std::move(prepared)}));
}

Result<std::vector<UrlHistory>> HistoryReader::urls(std::span<const std::string> urls, UtcTime now,
                                                    HistoryDetail detail) {
  // A URL asked for twice (two entries of the target file) is read once.
  std::vector<std::string> unique;
  std::vector<std::size_t> slot;
  std::unordered_map<std::string_view, std::size_t> first;
  for (const std::string& url : urls) {
    const auto [at, fresh] = first.try_emplace(url, unique.size());
    if (fresh) {
      unique.push_back(url);
    }
    slot.push_back(at->second);
  }
  if (unique.size() != urls.size()) {
    Result<std::vector<UrlHistory>> once = this->urls(unique, now, detail);
    if (!once) {
      return once;
    }
    std::vector<UrlHistory> all;
    all.reserve(slot.size());
    std::ranges::transform(slot, std::back_inserter(all),
                           [&once](std::size_t i) { return once->at(i); });
    return all;
  }
  Reading reading(urls.size(), now);
  std::vector<sql::Statement>& q = queries_->s;
  // One transaction, so that every query sees the same cycles.
  if (Result<void> begun = queries_->db.exec("BEGIN"); !begun) {
    return std::move(begun).error();
  }
  Result<LatestRow> latest = read_latest_row(q[kLatest]);
  if (!latest) {
    (void)queries_->db.exec("END");
    return std::move(latest).error();
  }
  const LatestRow& row = *latest;
  const milliseconds longest = row.longest_span;
  std::unordered_map<std::int64_t, const LatestCheck*> latest_of;
  for (const LatestCheck& check : row.checks) {
    latest_of.emplace(check.url_id, &check);
  }
  KnownUrls known;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    q[kUrlRow].bind(1, urls[i]);
    Result<void> found = each_row(q[kUrlRow], [&](const sql::Statement& row) {
      const std::int64_t id = row.integer(0);
      const auto it = latest_of.find(id);
      known.add(id, known_of(id, i, it == latest_of.end() ? LatestCheck{} : *it->second));
    });
    if (!found) {
      (void)queries_->db.exec("END");
      return std::move(found).error();
    }
  }
  Result<void> read = [&]() -> Result<void> {
    const std::int64_t first_day =
        std::min(reading.first_of_days(), reading.windows().back().first_day);
    q[kDayRows].bind(1, first_day).bind(2, reading.today());
    if (auto r = each_row(q[kDayRows],
                          [&](const sql::Statement& row) {
                            if (const Known* k = known.find(row.integer(1))) {
                              reading.add_day(k->index, row.integer(0), split_of(row, 2));
                            }
                          });
        !r) {
      return r;
    }
    for (std::size_t w = 0; w < reading.windows().size(); ++w) {
      const Window& window = reading.windows().at(w);
      q[kHourRows].bind(1, window.first_hour).bind(2, window.first_day * kHoursPerDay);
      if (auto r = each_row(q[kHourRows],
                            [&](const sql::Statement& row) {
                              if (const Known* k = known.find(row.integer(1))) {
                                reading.add_hour(k->index, w, split_of(row, 2));
                              }
                            });
          !r) {
        return r;
      }
    }
    q[kTodayRows].bind(1, reading.today() * kHoursPerDay).bind(2, hour_of(reading.now()));
    if (auto r = each_row(q[kTodayRows],
                          [&](const sql::Statement& row) {
                            if (const Known* k = known.find(row.integer(1))) {
                              reading.add_any_hour(k->index, row.integer(0), split_of(row, 2));
                            }
                          });
        !r) {
      return r;
    }
    for (const Known& k : known.all()) {
      reading.add_running_hour(k);
      reading.add_open_span(k, longest);
    }
    reading.finish();
    if (Result<void> down = read_down_since(q[kIncidentStart], reading, known); !down) {
      return down;
    }
    if (detail == HistoryDetail::splits) {
      return {};
    }
    if (Result<void> responses = read_responses(q[kChecks], reading, known, longest); !responses) {
      return responses;
    }
    return read_incidents(q, reading, known, urls);
  }();
  (void)queries_->db.exec("END");
  if (!read) {
    return std::move(read).error();
  }
  return std::move(reading.figures());
}

}  // namespace siteward
