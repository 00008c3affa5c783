// The write path keeps, per URL, its latest check in `urls`: each new check
// closes the span since then and adds it to the hourly and daily roll-ups,
// so a reader sums roll-ups instead of walking checks. Times are
// milliseconds since the epoch throughout.
#include "history/history.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <system_error>
#include <unordered_map>

#include "history/schema.h"
#include "history/sqlite.h"
#include "history/time_split.h"

namespace siteward {
namespace {

using std::chrono::milliseconds;

constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kHoursPerDay = 24;
constexpr int kDays = 90;

std::int64_t day_of_hour(std::int64_t hour) {
  return hour >= 0 ? hour / kHoursPerDay : (hour - kHoursPerDay + 1) / kHoursPerDay;
}

// What one check adds to one hour's or one day's roll-up.
struct Delta {
  std::int64_t up = 0;  // slow time included
  std::int64_t degraded = 0;
  std::int64_t down = 0;
  std::int64_t unknown = 0;
  std::int64_t checks = 0;
  std::int64_t up_checks = 0;
  std::int64_t response = 0;      // sum of the up checks' response times
  std::int64_t response_max = 0;  // their maximum

  void add(const Delta& more) {
    up += more.up;
    degraded += more.degraded;
    down += more.down;
    unknown += more.unknown;
    checks += more.checks;
    up_checks += more.up_checks;
    response += more.response;
    response_max = std::max(response_max, more.response_max);
  }
};

struct Latest {
  std::int64_t id = 0;
  std::optional<std::int64_t> at;
  bool online = false;
  bool slow = false;
  std::optional<std::int64_t> open_incident;
  std::optional<std::int64_t> hour;  // of the roll-up kept in the row
  Delta running;
};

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

void bind_maybe(sql::Statement& s, int index, std::optional<std::int64_t> value) {
  if (value) {
    s.bind(index, *value);
  } else {
    s.bind_null(index);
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
struct HistoryWriter::Statements {
  sql::Statement insert_url;
  sql::Statement add_hour;
  sql::Statement add_day;
  sql::Statement add_check;
  sql::Statement add_checks;  // kChecksPerInsert of them at once
  sql::Statement open_incident;
  sql::Statement mark_alerted;
  sql::Statement close_incident;
  sql::Statement update_url;
  sql::Statement prune;
  sql::Statement data_version;
  sql::Statement all_urls;
  // The latest check of each URL as this connection last wrote it;
  // forgotten whenever another connection has written in between, or a
  // write failed.
  std::unordered_map<std::string, Latest> latest;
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
constexpr std::string_view kUpdateUrl =
    "UPDATE urls SET last_at = ?2, last_online = ?3, last_slow = ?4, open_incident = ?5, hour = "
    "?6, up_ms = ?7, degraded_ms = ?8, down_ms = ?9, unknown_ms = ?10, checks = ?11, up_checks = "
    "?12, response_sum_ms = ?13, response_max_ms = ?14 WHERE id = ?1";
constexpr std::string_view kAllUrls =
    "SELECT id, last_at, last_online, last_slow, open_incident, hour, up_ms, degraded_ms, "
    "down_ms, unknown_ms, checks, up_checks, response_sum_ms, response_max_ms, url FROM urls";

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
      std::string(kUpdateUrl),
      "DELETE FROM checks WHERE at < ?1",
      "PRAGMA data_version",
      std::string(kAllUrls),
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

// One cycle's checks, in its transaction. What it learns of each URL's
// latest check goes straight into the connection's cache: a transaction
// that fails clears the cache, so that the next one reads the file again.
class CycleWrite {
 public:
  CycleWrite(HistoryWriter::Statements& s, const HistoryWrite& where) : s_(s), where_(where) {}

  Result<void> add(const CheckRecord& check) {
    Result<Latest*> found = latest_of(check.url);
    if (!found) {
      return std::move(found).error();
    }
    Latest& latest = **found;
    const std::int64_t at = to_millis(check.at);
    if (Result<void> rolled = roll_up(latest, check, at); !rolled) {
      return rolled;
    }
    if (Result<void> kept = keep(latest.id, check, at); !kept) {
      return kept;
    }
    if (Result<void> incident = track_incident(latest, check, at); !incident) {
      return incident;
    }
    // After a clock that went back, the latest time stays the later one, so
    // that no span is counted twice.
    latest.at = std::max(at, latest.at.value_or(at));
    latest.online = check.online;
    latest.slow = check.slow;
    sql::Statement& u = s_.update_url;
    u.bind(1, latest.id).bind(2, *latest.at);
    u.bind(3, flag(check.online)).bind(4, flag(check.slow));
    bind_maybe(u, 5, latest.open_incident);
    bind_maybe(u, 6, latest.hour);
    const Delta& r = latest.running;
    u.bind(7, r.up).bind(8, r.degraded).bind(9, r.down).bind(10, r.unknown).bind(11, r.checks);
    u.bind(12, r.up_checks).bind(13, r.response).bind(14, r.response_max);
    return u.run();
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
  Result<Latest*> latest_of(const std::string& url) {
    if (const auto it = s_.latest.find(url); it != s_.latest.end()) {
      return &it->second;
    }
    s_.insert_url.bind(1, url);
    Result<std::int64_t> id = single_integer(s_.insert_url);
    if (!id) {
      return std::move(id).error();
    }
    Latest& latest = s_.latest[url];
    latest.id = *id;
    return &latest;
  }

  // The span since the URL's latest check, and the check itself, in the
  // hours and days they fall in. A check dated before the latest (the clock
  // went back) adds no span.
  // The roll-up of the latest check's hour stays in the URL's row; an
  // earlier hour goes to `hours` and `days` once a later one begins.
  Result<void> roll_up(Latest& latest, const CheckRecord& check, std::int64_t at) {
    std::map<std::int64_t, Delta> hours;
    if (latest.at) {
      const SpanKind kind =
          span_kind(latest.online, latest.slow, milliseconds(at - *latest.at), where_.longest_span);
      for (const HourShare& share : split_by_hour(*latest.at, at)) {
        add_share(hours[share.hour], kind, share.millis);
      }
    }
    Delta& own = hours[hour_of(at)];
    own.checks += 1;
    own.up_checks += check.online ? 1 : 0;
    own.response += check.online ? check.response_time.count() : 0;
    own.response_max = std::max(own.response_max, check.online ? check.response_time.count() : 0);
    const std::int64_t current = std::max(latest.hour.value_or(hour_of(at)), hour_of(at));
    if (latest.hour && *latest.hour != current) {
      hours[*latest.hour].add(latest.running);
      latest.running = Delta{};
    }
    latest.hour = current;
    latest.running.add(hours[current]);
    hours.erase(current);
    std::map<std::int64_t, Delta> days;
    for (const auto& [hour, d] : hours) {
      days[day_of_hour(hour)].add(d);
    }
    if (Result<void> added = add_all(s_.add_hour, latest.id, hours); !added) {
      return added;
    }
    return add_all(s_.add_day, latest.id, days);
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
  Result<void> track_incident(Latest& latest, const CheckRecord& check, std::int64_t at) {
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
    s_.open_incident.bind(1, latest.id).bind(2, at).bind(3, check.cause);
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

// Every URL's latest check, in one pass over `urls`.
Result<void> load_latest(HistoryWriter::Statements& s) {
  for (;;) {
    Result<bool> row = s.all_urls.step();
    if (!row || !*row) {
      s.all_urls.reset();
      return row ? Result<void>{} : std::move(row).error();
    }
    const sql::Statement& r = s.all_urls;
    Latest latest{.id = r.integer(0),
                  .at = r.maybe_integer(1),
                  .online = r.integer(2) != 0,
                  .slow = r.integer(3) != 0,
                  .open_incident = r.maybe_integer(4),
                  .hour = r.maybe_integer(5),
                  .running = {r.integer(6), r.integer(7), r.integer(8), r.integer(9), r.integer(10),
                              r.integer(11), r.integer(12), r.integer(13)}};
    s.latest.insert_or_assign(r.text(14), latest);
  }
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
                                                            {},
                                                            -1});
  return HistoryWriter(where, std::make_unique<sql::Database>(std::move(db).value()),
                       std::move(statements));
}

Result<void> HistoryWriter::write(std::span<const CheckRecord> checks) {
  if (Result<void> begun = db_->exec("BEGIN IMMEDIATE"); !begun) {
    return write_context(where_, std::move(begun).error());
  }
  Result<std::int64_t> version = single_integer(statements_->data_version);
  Result<void> written = version ? Result<void>{} : Result<void>(version.error());
  const std::int64_t seen = version ? *version : -1;
  if (written && (seen != statements_->data_version_seen || statements_->latest.empty())) {
    statements_->latest.clear();  // another process wrote since
    written = load_latest(*statements_);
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
  if (written && !checks.empty()) {
    written = cycle.prune(checks.back().at);
  }
  if (written) {
    written = db_->exec("COMMIT");
  }
  if (!written) {
    (void)db_->exec("ROLLBACK");
    statements_->latest.clear();
    return write_context(where_, std::move(written).error());
  }
  statements_->data_version_seen = seen;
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

enum Query { kUrlRow, kDayRows, kHourRows, kChecks, kIncidents, kLastIncidents };

constexpr std::array<std::string_view, 6> kReadStatements = {
    "SELECT id, last_at, last_online, last_slow, hour, up_ms, degraded_ms, down_ms, unknown_ms "
    "FROM urls WHERE url = ?1",
    "SELECT day, url_id, up_ms, degraded_ms, down_ms, unknown_ms FROM days WHERE day >= ?1",
    "SELECT hour, url_id, up_ms, degraded_ms, down_ms, unknown_ms FROM hours WHERE hour >= ?1 "
    "AND hour < ?2",
    "SELECT at, url_id, response_ms, online FROM checks WHERE at >= ?1 ORDER BY at, url_id",
    "SELECT url_id, start_at, end_at, cause, alerted FROM incidents WHERE start_at >= ?1 ORDER BY "
    "start_at DESC",
    // SQLite takes the other columns from the row with the maximum.
    "SELECT url_id, max(start_at), end_at, cause, alerted FROM incidents GROUP BY url_id",
};

TimeSplit split_of(const sql::Statement& row, int first) {
  const auto s = [&row](int i) {
    return std::chrono::duration_cast<std::chrono::seconds>(milliseconds(row.integer(i)));
  };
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
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(milliseconds(millis));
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

// Nearest rank: the smallest value that `percent` of the values do not
// exceed.
milliseconds percentile(const std::vector<milliseconds>& sorted, unsigned percent) {
  const std::size_t rank = (sorted.size() * percent + 99) / 100;
  return sorted.at(std::max<std::size_t>(rank, 1) - 1);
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

// A window of the roll-ups: the current hour and those before it from
// `first_hour`; whole days from `first_day` come from `days`, the hours
// before that day from `hours`.
struct Window {
  std::int64_t first_hour = 0;
  std::int64_t first_day = 0;
  TimeSplit UrlHistory::*split = nullptr;
};

struct Known {
  std::size_t index;  // into the URLs asked for
  std::optional<std::int64_t> last_at;
  bool online = false;
  bool slow = false;
  std::optional<std::int64_t> hour;  // of the roll-up kept in the URL's row
  TimeSplit running;
};

class Reading {
 public:
  Reading(std::size_t urls, UtcTime now) : now_(to_millis(now)), figures_(urls) {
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
      for (std::int64_t index = today_ - kDays + 1; index <= today_; ++index) {
        DaySplit split;
        split.day = std::chrono::sys_days(std::chrono::days(index));
        f.days.push_back(split);
      }
    }
  }

  [[nodiscard]] std::int64_t now() const { return now_; }
  [[nodiscard]] std::int64_t first_of_days() const { return today_ - kDays + 1; }
  [[nodiscard]] const std::array<Window, 4>& windows() const { return windows_; }
  std::vector<UrlHistory>& figures() { return figures_; }

  DaySplit* day(UrlHistory& f, std::int64_t index) const {
    const std::int64_t at = index - first_of_days();
    return at < 0 || at >= kDays ? nullptr : &f.days.at(static_cast<std::size_t>(at));
  }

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

  void add_running_hour(const Known& known) {
    if (!known.hour) {
      return;
    }
    UrlHistory& f = figures_.at(known.index);
    if (DaySplit* d = day(f, day_of_hour(*known.hour)); d != nullptr) {
      add(d->time, known.running);
    }
    for (const Window& w : windows_) {
      if (*known.hour >= w.first_hour) {
        add(f.*w.split, known.running);
      }
    }
  }

  // The span after the latest check, as if now were the next check.
  void add_open_span(const Known& known, milliseconds longest) {
    if (!known.last_at) {
      return;
    }
    UrlHistory& f = figures_.at(known.index);
    f.last_slow = known.online && known.slow;
    const SpanKind kind =
        span_kind(known.online, known.slow, milliseconds(now_ - *known.last_at), longest);
    for (const HourShare& share : split_by_hour(*known.last_at, now_)) {
      for (const Window& w : windows_) {
        if (share.hour >= w.first_hour) {
          add_to(f.*w.split, kind, share.millis);
        }
      }
      if (DaySplit* d = day(f, day_of_hour(share.hour)); d != nullptr) {
        add_to(d->time, kind, share.millis);
      }
    }
  }

 private:
  std::int64_t now_;
  std::int64_t today_ = 0;
  std::array<Window, 4> windows_{};
  std::vector<UrlHistory> figures_;
};

// Response times and incidents: the checks of the last day and the
// incidents of the last 90 days of all URLs asked for, in one pass each.
Result<void> read_details(std::vector<sql::Statement>& q, Reading& reading,
                          const std::unordered_map<std::int64_t, Known>& known,
                          std::span<const std::string> urls) {
  std::vector<UrlHistory>& figures = reading.figures();
  const auto find = [&known](std::int64_t id) -> const Known* {
    const auto it = known.find(id);
    return it == known.end() ? nullptr : &it->second;
  };
  std::vector<std::vector<milliseconds>> up_times(figures.size());
  q[kChecks].bind(1, reading.now() - kDay);
  if (auto r = each_row(q[kChecks],
                        [&](const sql::Statement& row) {
                          const Known* k = find(row.integer(1));
                          if (k == nullptr) {
                            return;
                          }
                          const ResponsePoint point{.at = from_millis(row.integer(0)),
                                                    .response_time = milliseconds(row.integer(2)),
                                                    .online = row.integer(3) != 0};
                          if (point.online) {
                            up_times[k->index].push_back(point.response_time);
                          }
                          figures[k->index].responses_24h.push_back(point);
                        });
      !r) {
    return r;
  }
  for (std::size_t i = 0; i < figures.size(); ++i) {
    if (!up_times[i].empty()) {
      std::ranges::sort(up_times[i]);
      figures[i].median_24h = percentile(up_times[i], 50);
      figures[i].p95_24h = percentile(up_times[i], 95);
    }
  }
  q[kIncidents].bind(1, reading.first_of_days() * kDay);
  if (auto r = each_row(q[kIncidents],
                        [&](const sql::Statement& row) {
                          if (const Known* k = find(row.integer(0))) {
                            UrlHistory& f = figures[k->index];
                            f.incidents.push_back(incident_of(row, 1, urls[k->index]));
                            if (DaySplit* d = reading.day(f, row.integer(1) / kDay)) {
                              ++d->incidents;
                            }
                          }
                        });
      !r) {
    return r;
  }
  return each_row(q[kLastIncidents], [&](const sql::Statement& row) {
    if (const Known* k = find(row.integer(0))) {
      figures[k->index].last_incident = incident_of(row, 1, urls[k->index]);
    }
  });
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
                                                    milliseconds longest, HistoryDetail detail) {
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
    Result<std::vector<UrlHistory>> once = this->urls(unique, now, longest, detail);
    if (!once) {
      return once;
    }
    std::vector<UrlHistory> all;
    all.reserve(slot.size());
    for (const std::size_t i : slot) {
      all.push_back(once->at(i));
    }
    return all;
  }
  Reading reading(urls.size(), now);
  std::vector<sql::Statement>& q = queries_->s;
  // One transaction, so that every query sees the same cycles.
  if (Result<void> begun = queries_->db.exec("BEGIN"); !begun) {
    return std::move(begun).error();
  }
  std::unordered_map<std::int64_t, Known> known;
  for (std::size_t i = 0; i < urls.size(); ++i) {
    q[kUrlRow].bind(1, urls[i]);
    Result<void> found = each_row(q[kUrlRow], [&](const sql::Statement& row) {
      known.try_emplace(row.integer(0),
                        Known{i, row.maybe_integer(1), row.integer(2) != 0, row.integer(3) != 0,
                              row.maybe_integer(4), split_of(row, 5)});
    });
    if (!found) {
      (void)queries_->db.exec("END");
      return std::move(found).error();
    }
  }
  const auto index_of = [&known](std::int64_t id) -> const Known* {
    const auto it = known.find(id);
    return it == known.end() ? nullptr : &it->second;
  };
  Result<void> read = [&]() -> Result<void> {
    const std::int64_t first_day =
        std::min(reading.first_of_days(), reading.windows().back().first_day);
    q[kDayRows].bind(1, first_day);
    if (auto r = each_row(q[kDayRows],
                          [&](const sql::Statement& row) {
                            if (const Known* k = index_of(row.integer(1))) {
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
                              if (const Known* k = index_of(row.integer(1))) {
                                reading.add_hour(k->index, w, split_of(row, 2));
                              }
                            });
          !r) {
        return r;
      }
    }
    for (const auto& [id, k] : known) {
      reading.add_running_hour(k);
      reading.add_open_span(k, longest);
    }
    if (detail == HistoryDetail::splits) {
      return {};
    }
    return read_details(q, reading, known, urls);
  }();
  (void)queries_->db.exec("END");
  if (!read) {
    return std::move(read).error();
  }
  return std::move(reading.figures());
}

}  // namespace siteward
