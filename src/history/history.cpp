// The write path keeps, per URL, its latest check in `urls`: each new check
// closes the span since then and adds it to the hourly roll-ups, so a reader
// sums hours instead of walking checks. Times are milliseconds since the
// epoch throughout.
#include "history/history.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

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

// The statements of one cycle's write, prepared once for all its checks.
class Writer {
 public:
  static Result<Writer> prepare(sql::Database& db) {
    Writer w;
    const std::array<std::pair<std::optional<sql::Statement>*, std::string_view>, 9> all = {{
        {&w.insert_url_, "INSERT INTO urls (url) VALUES (?1) ON CONFLICT (url) DO NOTHING"},
        {&w.select_url_,
         "SELECT id, last_at, last_online, last_slow, open_incident FROM urls WHERE url = ?1"},
        {&w.add_hour_,
         "INSERT INTO hours (url_id, hour, up_ms, degraded_ms, down_ms, unknown_ms, checks, "
         "up_checks, response_sum_ms, response_max_ms) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
         "?9, ?9) ON CONFLICT (url_id, hour) DO UPDATE SET up_ms = up_ms + excluded.up_ms, "
         "degraded_ms = degraded_ms + excluded.degraded_ms, down_ms = down_ms + "
         "excluded.down_ms, unknown_ms = unknown_ms + excluded.unknown_ms, checks = checks + "
         "excluded.checks, up_checks = up_checks + excluded.up_checks, response_sum_ms = "
         "response_sum_ms + excluded.response_sum_ms, response_max_ms = max(response_max_ms, "
         "excluded.response_max_ms)"},
        {&w.add_check_,
         "INSERT OR REPLACE INTO checks (url_id, at, online, slow, response_ms, cause) VALUES "
         "(?1, ?2, ?3, ?4, ?5, ?6)"},
        {&w.open_incident_,
         "INSERT INTO incidents (url_id, start_at, cause, alerted) VALUES (?1, ?2, ?3, ?4) "
         "RETURNING id"},
        {&w.mark_alerted_, "UPDATE incidents SET alerted = 1 WHERE id = ?1"},
        {&w.close_incident_, "UPDATE incidents SET end_at = max(start_at, ?2) WHERE id = ?1"},
        {&w.update_url_,
         "UPDATE urls SET last_at = ?2, last_online = ?3, last_slow = ?4, open_incident = ?5 "
         "WHERE id = ?1"},
        {&w.prune_, "DELETE FROM checks WHERE url_id = ?1 AND at < ?2"},
    }};
    for (const auto& [slot, text] : all) {
      Result<sql::Statement> statement = db.prepare(text);
      if (!statement) {
        return std::move(statement).error();
      }
      slot->emplace(std::move(statement).value());
    }
    return w;
  }

  Result<void> add(const CheckRecord& check, const HistoryWrite& where) {
    Result<Latest> latest = latest_of(check.url);
    if (!latest) {
      return std::move(latest).error();
    }
    const std::int64_t at = to_millis(check.at);
    if (Result<void> spans = add_span(*latest, at, where.longest_span); !spans) {
      return spans;
    }
    if (Result<void> counted = count_check(latest->id, check, at); !counted) {
      return counted;
    }
    if (Result<void> incident = track_incident(*latest, check, at); !incident) {
      return incident;
    }
    update_url_->bind(1, latest->id).bind(2, std::max(at, latest->at.value_or(at)));
    update_url_->bind(3, std::int64_t{check.online}).bind(4, std::int64_t{check.slow});
    bind_maybe(*update_url_, 5, latest->open_incident);
    if (Result<void> updated = update_url_->run(); !updated) {
      return updated;
    }
    const std::int64_t oldest = at - static_cast<std::int64_t>(where.keep_days) * kDay;
    return prune_->bind(1, latest->id).bind(2, oldest).run();
  }

 private:
  Writer() = default;

  static void bind_maybe(sql::Statement& s, int index, std::optional<std::int64_t> value) {
    if (value) {
      s.bind(index, *value);
    } else {
      s.bind_null(index);
    }
  }

  Result<Latest> latest_of(std::string_view url) {
    if (Result<void> inserted = insert_url_->bind(1, url).run(); !inserted) {
      return std::move(inserted).error();
    }
    select_url_->bind(1, url);
    Result<bool> row = select_url_->step();
    if (!row || !*row) {
      select_url_->reset();
      return row ? Error("the URL's row is missing") : std::move(row).error();
    }
    Latest latest{.id = select_url_->integer(0),
                  .at = select_url_->maybe_integer(1),
                  .online = select_url_->integer(2) != 0,
                  .slow = select_url_->integer(3) != 0,
                  .open_incident = select_url_->maybe_integer(4)};
    select_url_->reset();
    return latest;
  }

  // The span since the URL's latest check, in the hours it covers. A check
  // dated before the latest (the clock went back) adds no span.
  Result<void> add_span(const Latest& latest, std::int64_t at, milliseconds longest) {
    if (!latest.at) {
      return {};
    }
    const SpanKind kind = span_kind(latest.online, latest.slow, milliseconds(at - *latest.at),
                                    longest);
    for (const HourShare& share : split_by_hour(*latest.at, at)) {
      const std::int64_t up = kind == SpanKind::up || kind == SpanKind::degraded ? share.millis : 0;
      const std::int64_t degraded = kind == SpanKind::degraded ? share.millis : 0;
      const std::int64_t down = kind == SpanKind::down ? share.millis : 0;
      const std::int64_t unknown = kind == SpanKind::unknown ? share.millis : 0;
      if (Result<void> added = add_hour(latest.id, share.hour, {up, degraded, down, unknown, 0, 0, 0});
          !added) {
        return added;
      }
    }
    return {};
  }

  Result<void> add_hour(std::int64_t id, std::int64_t hour, const std::array<std::int64_t, 7>& v) {
    add_hour_->bind(1, id).bind(2, hour);
    for (int i = 0; i < 7; ++i) {
      add_hour_->bind(i + 3, v.at(static_cast<std::size_t>(i)));
    }
    return add_hour_->run();
  }

  Result<void> count_check(std::int64_t id, const CheckRecord& check, std::int64_t at) {
    const std::int64_t response = check.response_time.count();
    const std::int64_t up = check.online ? 1 : 0;
    if (Result<void> added = add_hour(id, hour_of(at), {0, 0, 0, 0, 1, up, up * response});
        !added) {
      return added;
    }
    add_check_->bind(1, id).bind(2, at).bind(3, up).bind(4, std::int64_t{check.slow});
    add_check_->bind(5, response);
    if (check.online) {
      add_check_->bind_null(6);
    } else {
      add_check_->bind(6, check.cause);
    }
    return add_check_->run();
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
      return close_incident_->bind(1, id).bind(2, at).run();
    }
    if (latest.open_incident) {
      return check.down_alert ? mark_alerted_->bind(1, *latest.open_incident).run() : Result<void>{};
    }
    open_incident_->bind(1, latest.id).bind(2, at).bind(3, check.cause);
    open_incident_->bind(4, std::int64_t{check.down_alert});
    Result<bool> row = open_incident_->step();
    if (row && *row) {
      latest.open_incident = open_incident_->integer(0);
    }
    open_incident_->reset();
    return row ? Result<void>{} : std::move(row).error();
  }

  std::optional<sql::Statement> insert_url_, select_url_, add_hour_, add_check_, open_incident_,
      mark_alerted_, close_incident_, update_url_, prune_;
};

Result<void> write_all(sql::Database& db, const HistoryWrite& where,
                       std::span<const CheckRecord> checks) {
  if (Result<void> schema = prepare_schema(db); !schema) {
    return schema;
  }
  if (Result<void> sync = db.exec("PRAGMA synchronous = NORMAL"); !sync) {
    return sync;
  }
  if (Result<void> begun = db.exec("BEGIN IMMEDIATE"); !begun) {
    return begun;
  }
  Result<Writer> writer = Writer::prepare(db);
  if (!writer) {
    return std::move(writer).error();
  }
  for (const CheckRecord& check : checks) {
    if (Result<void> added = writer->add(check, where); !added) {
      return added;
    }
  }
  return db.exec("COMMIT");
}

}  // namespace

Result<void> write_history(const HistoryWrite& where, std::span<const CheckRecord> checks) {
  const auto context = [&where](Error e) {
    return std::move(e).context(fmt::format("cannot write the history {}", where.path.string()));
  };
  Result<sql::Database> db =
      sql::Database::open(where.path, sql::Database::Mode::read_write_create, where.busy_timeout);
  if (!db) {
    return context(std::move(db).error());
  }
  // Dropping the connection with the transaction open rolls it back.
  if (Result<void> written = write_all(*db, where, checks); !written) {
    return context(std::move(written).error());
  }
  return {};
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
