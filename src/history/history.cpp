// The write path keeps, per URL, its latest check in `urls`: each new check
// closes the span since then and adds it to the hourly roll-ups, so a reader
// sums hours instead of walking checks. Times are milliseconds since the
// epoch throughout.
#include "history/history.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>

#include "history/schema.h"
#include "history/sqlite.h"
#include "history/time_split.h"

namespace siteward {
namespace {

using std::chrono::milliseconds;

constexpr std::int64_t kDay = 86'400'000;
constexpr std::int64_t kHoursPerDay = 24;
constexpr int kDays = 90;

struct Latest {
  std::int64_t id = 0;
  std::optional<std::int64_t> at;
  bool online = false;
  bool slow = false;
  std::optional<std::int64_t> open_incident;
};

// What one check adds to one hour's roll-up.
struct HourDelta {
  std::int64_t up = 0;  // slow time included
  std::int64_t degraded = 0;
  std::int64_t down = 0;
  std::int64_t unknown = 0;
  std::int64_t checks = 0;
  std::int64_t up_checks = 0;
  std::int64_t response = 0;
};

void add_share(HourDelta& delta, SpanKind kind, std::int64_t millis) {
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

}  // namespace

// The statements of the write path, prepared once per connection.
struct HistoryWriter::Statements {
  sql::Statement insert_url;
  sql::Statement select_url;
  sql::Statement add_hour;
  sql::Statement add_check;
  sql::Statement open_incident;
  sql::Statement mark_alerted;
  sql::Statement close_incident;
  sql::Statement update_url;
  sql::Statement prune;
};

namespace {

constexpr std::array<std::string_view, 9> kWriteStatements = {
    "INSERT INTO urls (url) VALUES (?1) RETURNING id",
    "SELECT id, last_at, last_online, last_slow, open_incident FROM urls WHERE url = ?1",
    "INSERT INTO hours (url_id, hour, up_ms, degraded_ms, down_ms, unknown_ms, checks, "
    "up_checks, response_sum_ms, response_max_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, "
    "?9) ON CONFLICT (url_id, hour) DO UPDATE SET up_ms = up_ms + excluded.up_ms, degraded_ms = "
    "degraded_ms + excluded.degraded_ms, down_ms = down_ms + excluded.down_ms, unknown_ms = "
    "unknown_ms + excluded.unknown_ms, checks = checks + excluded.checks, up_checks = up_checks "
    "+ excluded.up_checks, response_sum_ms = response_sum_ms + excluded.response_sum_ms, "
    "response_max_ms = max(response_max_ms, excluded.response_max_ms)",
    "INSERT OR REPLACE INTO checks (url_id, at, online, slow, response_ms, cause) VALUES (?1, "
    "?2, ?3, ?4, ?5, ?6)",
    "INSERT INTO incidents (url_id, start_at, cause, alerted) VALUES (?1, ?2, ?3, ?4) RETURNING "
    "id",
    "UPDATE incidents SET alerted = 1 WHERE id = ?1",
    "UPDATE incidents SET end_at = max(start_at, ?2) WHERE id = ?1",
    "UPDATE urls SET last_at = ?2, last_online = ?3, last_slow = ?4, open_incident = ?5 WHERE "
    "id = ?1",
    "DELETE FROM checks WHERE url_id = ?1 AND at < ?2",
};

// Runs a statement that returns one integer (RETURNING id).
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

// One check, in the transaction of its cycle.
class CheckWrite {
 public:
  CheckWrite(HistoryWriter::Statements& s, const HistoryWrite& where)
      : s_(s), where_(where) {}

  Result<void> add(const CheckRecord& check) {
    Result<Latest> latest = latest_of(check.url);
    if (!latest) {
      return std::move(latest).error();
    }
    const std::int64_t at = to_millis(check.at);
    if (Result<void> rolled = roll_up(*latest, check, at); !rolled) {
      return rolled;
    }
    if (Result<void> kept = keep(latest->id, check, at); !kept) {
      return kept;
    }
    if (Result<void> incident = track_incident(*latest, check, at); !incident) {
      return incident;
    }
    if (Result<void> pruned = prune(*latest, at); !pruned) {
      return pruned;
    }
    // After a clock that went back, the latest time stays the later one, so
    // that no span is counted twice.
    s_.update_url.bind(1, latest->id).bind(2, std::max(at, latest->at.value_or(at)));
    s_.update_url.bind(3, std::int64_t{check.online}).bind(4, std::int64_t{check.slow});
    bind_maybe(s_.update_url, 5, latest->open_incident);
    return s_.update_url.run();
  }

 private:
  Result<Latest> latest_of(std::string_view url) {
    s_.select_url.bind(1, url);
    Result<bool> row = s_.select_url.step();
    std::optional<Latest> latest;
    if (row && *row) {
      latest = Latest{.id = s_.select_url.integer(0),
                      .at = s_.select_url.maybe_integer(1),
                      .online = s_.select_url.integer(2) != 0,
                      .slow = s_.select_url.integer(3) != 0,
                      .open_incident = s_.select_url.maybe_integer(4)};
    }
    s_.select_url.reset();
    if (!row) {
      return std::move(row).error();
    }
    if (latest) {
      return *latest;
    }
    s_.insert_url.bind(1, url);
    Result<std::int64_t> id = single_integer(s_.insert_url);
    if (!id) {
      return std::move(id).error();
    }
    return Latest{.id = *id, .at = {}, .online = false, .slow = false, .open_incident = {}};
  }

  // The span since the URL's latest check and the check itself, in the
  // hours they fall in. A check dated before the latest adds no span.
  Result<void> roll_up(const Latest& latest, const CheckRecord& check, std::int64_t at) {
    std::map<std::int64_t, HourDelta> hours;
    if (latest.at) {
      const SpanKind kind = span_kind(latest.online, latest.slow,
                                      milliseconds(at - *latest.at), where_.longest_span);
      for (const HourShare& share : split_by_hour(*latest.at, at)) {
        add_share(hours[share.hour], kind, share.millis);
      }
    }
    HourDelta& own = hours[hour_of(at)];
    own.checks = 1;
    own.up_checks = check.online ? 1 : 0;
    own.response = check.online ? check.response_time.count() : 0;
    for (const auto& [hour, d] : hours) {
      s_.add_hour.bind(1, latest.id).bind(2, hour).bind(3, d.up).bind(4, d.degraded);
      s_.add_hour.bind(5, d.down).bind(6, d.unknown).bind(7, d.checks).bind(8, d.up_checks);
      s_.add_hour.bind(9, d.response);
      if (Result<void> added = s_.add_hour.run(); !added) {
        return added;
      }
    }
    return {};
  }

  Result<void> keep(std::int64_t id, const CheckRecord& check, std::int64_t at) {
    s_.add_check.bind(1, id).bind(2, at).bind(3, std::int64_t{check.online});
    s_.add_check.bind(4, std::int64_t{check.slow}).bind(5, check.response_time.count());
    if (check.online) {
      s_.add_check.bind_null(6);
    } else {
      s_.add_check.bind(6, check.cause);
    }
    return s_.add_check.run();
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
    s_.open_incident.bind(4, std::int64_t{check.down_alert});
    Result<std::int64_t> id = single_integer(s_.open_incident);
    if (!id) {
      return std::move(id).error();
    }
    latest.open_incident = *id;
    return {};
  }

  // Old checks go once per hour of a URL's checks, not at every check.
  Result<void> prune(const Latest& latest, std::int64_t at) {
    if (latest.at && hour_of(*latest.at) == hour_of(at)) {
      return {};
    }
    const std::int64_t oldest = at - static_cast<std::int64_t>(where_.keep_days) * kDay;
    return s_.prune.bind(1, latest.id).bind(2, oldest).run();
  }

  HistoryWriter::Statements& s_;
  const HistoryWrite& where_;
};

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
  std::vector<sql::Statement> prepared;
  for (std::string_view text : kWriteStatements) {
    Result<sql::Statement> statement = db->prepare(text);
    if (!statement) {
      return write_context(where, std::move(statement).error());
    }
    prepared.push_back(std::move(statement).value());
  }
  auto statements = std::make_unique<Statements>(Statements{
      std::move(prepared[0]), std::move(prepared[1]), std::move(prepared[2]),
      std::move(prepared[3]), std::move(prepared[4]), std::move(prepared[5]),
      std::move(prepared[6]), std::move(prepared[7]), std::move(prepared[8])});
  return HistoryWriter(where, std::make_unique<sql::Database>(std::move(db).value()),
                       std::move(statements));
}

Result<void> HistoryWriter::write(std::span<const CheckRecord> checks) {
  if (Result<void> begun = db_->exec("BEGIN IMMEDIATE"); !begun) {
    return write_context(where_, std::move(begun).error());
  }
  CheckWrite write(*statements_, where_);
  for (const CheckRecord& check : checks) {
    if (Result<void> added = write.add(check); !added) {
      (void)db_->exec("ROLLBACK");
      return write_context(where_, std::move(added).error());
    }
  }
  if (Result<void> committed = db_->exec("COMMIT"); !committed) {
    (void)db_->exec("ROLLBACK");
    return write_context(where_, std::move(committed).error());
  }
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
  sql::Statement url_row;
  sql::Statement days;
  sql::Statement checks;
  sql::Statement incidents;
  sql::Statement last_incident;
};

namespace {

// A window of the roll-ups: the hours from `first_hour` on.
struct Window {
  std::int64_t first_hour;
  TimeSplit* split;
};

void add_to(TimeSplit& split, SpanKind kind, std::int64_t millis) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(milliseconds(millis));
  switch (kind) {
    case SpanKind::degraded:
      split.degraded += seconds;
      [[fallthrough]];
    case SpanKind::up:
      split.up += seconds;
      break;
    case SpanKind::down:
      split.down += seconds;
      break;
    case SpanKind::unknown:
      split.unknown += seconds;
      break;
  }
}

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

Incident incident_of(const sql::Statement& row, std::string_view url) {
  Incident incident;
  incident.url = std::string(url);
  incident.name = incident.url;
  incident.start = from_millis(row.integer(0));
  if (const auto end = row.maybe_integer(1)) {
    incident.end = from_millis(*end);
  }
  incident.cause = row.text(2);
  incident.alerted = row.integer(3) != 0;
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
    if (!row) {
      query.reset();
      return std::move(row).error();
    }
    if (!*row) {
      query.reset();
      return {};
    }
    fill(query);
  }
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
  const std::array<std::string_view, 5> texts = {
      "SELECT id, last_at, last_online, last_slow FROM urls WHERE url = ?1",
      "SELECT hour / 24, sum(up_ms), sum(degraded_ms), sum(down_ms), sum(unknown_ms), "
      "sum(iif(hour >= ?3, up_ms, 0)), sum(iif(hour >= ?3, degraded_ms, 0)), "
      "sum(iif(hour >= ?3, down_ms, 0)), sum(iif(hour >= ?3, unknown_ms, 0)), "
      "sum(iif(hour >= ?4, up_ms, 0)), sum(iif(hour >= ?4, degraded_ms, 0)), "
      "sum(iif(hour >= ?4, down_ms, 0)), sum(iif(hour >= ?4, unknown_ms, 0)), "
      "sum(iif(hour >= ?5, up_ms, 0)), sum(iif(hour >= ?5, degraded_ms, 0)), "
      "sum(iif(hour >= ?5, down_ms, 0)), sum(iif(hour >= ?5, unknown_ms, 0)) "
      "FROM hours WHERE url_id = ?1 AND hour >= ?2 GROUP BY hour / 24 ORDER BY 1",
      "SELECT at, response_ms, online FROM checks WHERE url_id = ?1 AND at >= ?2 ORDER BY at",
      "SELECT start_at, end_at, cause, alerted FROM incidents WHERE url_id = ?1 AND start_at >= "
      "?2 ORDER BY start_at DESC",
      "SELECT start_at, end_at, cause, alerted FROM incidents WHERE url_id = ?1 ORDER BY "
      "start_at DESC LIMIT 1",
  };
  std::vector<sql::Statement> prepared;
  for (std::string_view text : texts) {
    Result<sql::Statement> statement = db->prepare(text);
    if (!statement) {
      return context(std::move(statement).error());
    }
    prepared.push_back(std::move(statement).value());
  }
  return HistoryReader(std::make_unique<Queries>(
      Queries{std::move(db).value(), std::move(prepared[0]), std::move(prepared[1]),
              std::move(prepared[2]), std::move(prepared[3]), std::move(prepared[4])}));
}

namespace {

struct Reading {
  UrlHistory figures;
  std::int64_t now = 0;
  std::int64_t today = 0;
  std::array<Window, 4> windows{};

  explicit Reading(std::int64_t now_millis) : now(now_millis) {
    today = now / kDay;
    const std::int64_t hour = hour_of(now);
    windows = {{{hour - 23, &figures.last_24h},
                {hour - 7 * kHoursPerDay + 1, &figures.last_7d},
                {hour - 30 * kHoursPerDay + 1, &figures.last_30d},
                {hour - kDays * kHoursPerDay + 1, &figures.last_90d}}};
    for (std::int64_t day = today - kDays + 1; day <= today; ++day) {
      DaySplit split;
      split.day = std::chrono::sys_days(std::chrono::days(day));
      figures.days.push_back(split);
    }
  }

  DaySplit* day(std::int64_t index) {
    const std::int64_t at = index - (today - kDays + 1);
    return at < 0 || at >= kDays ? nullptr : &figures.days.at(static_cast<std::size_t>(at));
  }
};

}  // namespace

Result<UrlHistory> HistoryReader::url(std::string_view url, UtcTime now, milliseconds longest,
                                      HistoryDetail detail) {
  Reading reading(to_millis(now));
  Queries& q = *queries_;
  q.url_row.bind(1, url);
  Result<bool> found = q.url_row.step();
  if (!found || !*found) {
    q.url_row.reset();
    if (!found) {
      return std::move(found).error();
    }
    return std::move(reading.figures);
  }
  const std::int64_t id = q.url_row.integer(0);
  const std::optional<std::int64_t> last_at = q.url_row.maybe_integer(1);
  const bool last_online = q.url_row.integer(2) != 0;
  const bool last_slow = q.url_row.integer(3) != 0;
  q.url_row.reset();

  q.days.bind(1, id).bind(2, reading.windows[3].first_hour).bind(3, reading.windows[0].first_hour);
  q.days.bind(4, reading.windows[1].first_hour).bind(5, reading.windows[2].first_hour);
  Result<void> days = each_row(q.days, [&reading](const sql::Statement& row) {
    if (DaySplit* day = reading.day(row.integer(0)); day != nullptr) {
      day->time = split_of(row, 1);
    }
    add(*reading.windows[3].split, split_of(row, 1));
    for (std::size_t w = 0; w < 3; ++w) {
      add(*reading.windows.at(w).split, split_of(row, 5 + 4 * static_cast<int>(w)));
    }
  });
  if (!days) {
    return std::move(days).error();
  }
  if (last_at) {  // the open span, as if now were the next check
    const SpanKind kind =
        span_kind(last_online, last_slow, milliseconds(reading.now - *last_at), longest);
    for (const HourShare& share : split_by_hour(*last_at, reading.now)) {
      for (const Window& w : reading.windows) {
        if (share.hour >= w.first_hour) {
          add_to(*w.split, kind, share.millis);
        }
      }
      if (DaySplit* day = reading.day(share.hour / kHoursPerDay); day != nullptr) {
        add_to(day->time, kind, share.millis);
      }
    }
  }

  if (detail == HistoryDetail::splits) {
    return std::move(reading.figures);
  }
  std::vector<milliseconds> up_times;
  q.checks.bind(1, id).bind(2, reading.now - kDay);
  Result<void> checks = each_row(q.checks, [&](const sql::Statement& row) {
    const ResponsePoint point{.at = from_millis(row.integer(0)),
                              .response_time = milliseconds(row.integer(1)),
                              .online = row.integer(2) != 0};
    if (point.online) {
      up_times.push_back(point.response_time);
    }
    reading.figures.responses_24h.push_back(point);
  });
  if (!checks) {
    return std::move(checks).error();
  }
  if (!up_times.empty()) {
    std::ranges::sort(up_times);
    reading.figures.median_24h = percentile(up_times, 50);
    reading.figures.p95_24h = percentile(up_times, 95);
  }

  q.incidents.bind(1, id).bind(2, (reading.today - kDays + 1) * kDay);
  Result<void> incidents = each_row(q.incidents, [&](const sql::Statement& row) {
    reading.figures.incidents.push_back(incident_of(row, url));
    if (DaySplit* day = reading.day(row.integer(0) / kDay); day != nullptr) {
      ++day->incidents;
    }
  });
  if (!incidents) {
    return std::move(incidents).error();
  }
  q.last_incident.bind(1, id);
  Result<void> last = each_row(q.last_incident, [&](const sql::Statement& row) {
    reading.figures.last_incident = incident_of(row, url);
  });
  if (!last) {
    return std::move(last).error();
  }
  return std::move(reading.figures);
}

}  // namespace siteward
