#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/time.h"
#include "report/snapshot.h"

// The history: every check kept in an SQLite database, with hourly
// roll-ups and incidents. This module alone knows its schema and queries.
//
// Tables (schema version 3, in PRAGMA user_version):
//   urls       one row per record ever checked, by the state file's key of
//              it (record_key(): a plain entry's is its URL): its id. The
//              tables below say "URL" for such a record.
//   latest     one row: for every URL its latest check, whose span is
//              still open, its open incident, and the roll-up of the hour of
//              its latest check, as one value (history/latest_checks.h); and
//              the longest span that the siteward that wrote it vouches for
//   checks     each check: time, up or down, slow, response time, the
//              detail when down; kept for the retention's days
//   hours      per UTC hour and URL, kept for ever: milliseconds up (slow
//              included), slow, down and unknown; checks, up checks, sum
//              and maximum of the up checks' response times
//   days       the same per UTC day, kept for ever
//   incidents  per outage, kept for ever: start, end (none while open),
//              the detail of the check that began it, whether a down alert
//              went out
// A file whose version is newer than this program's is refused, never
// written.
namespace siteward {

inline constexpr std::int64_t kHistorySchemaVersion = 3;

// One record's check in one cycle, as the cycle committed it.
struct CheckRecord {
  std::string url;  // the record's key in the state file (record_key())
  UtcTime at;
  bool online = false;
  bool slow = false;
  std::chrono::milliseconds response_time{};
  std::string cause;        // the detail when down; empty when up
  bool down_alert = false;  // a down alert (or reminder) went out with it
  // The time of the previous check of this record that this check follows
  // without a gap in checking, as the cycle judged it; none after a real gap
  // (siteward did not run) or for a record never checked before.
  std::optional<UtcTime> follows{};

  bool operator==(const CheckRecord&) const = default;
};

struct HistoryWrite {
  std::filesystem::path path;
  // A span between two checks longer than this is unknown, unless the cycle
  // vouches that the later check follows the earlier without a gap.
  std::chrono::milliseconds longest_span{};
  unsigned keep_days = 31;  // checks older than this go; roll-ups stay
  std::chrono::milliseconds busy_timeout{1000};
};

namespace sql {
class Database;
}  // namespace sql

// A connection to the history for writing, kept from cycle to cycle. Every
// failure reads "cannot write the history {path}: ...".
class HistoryWriter {
 public:
  // Opens the file, creating it and its schema where there is none (in WAL
  // mode), and reads each URL's latest check, so that a write has only to
  // add. Fails when the file is busy beyond the timeout, is not a database,
  // or is of a newer schema, which is then left untouched.
  [[nodiscard]] static Result<HistoryWriter> open(const HistoryWrite& where);
  ~HistoryWriter();
  HistoryWriter(HistoryWriter&& other) noexcept;
  HistoryWriter& operator=(HistoryWriter&& other) noexcept;

  // Adds one cycle's checks in one transaction; on failure (busy beyond the
  // timeout, a full disk, a damaged file) adds none of them.
  [[nodiscard]] Result<void> write(std::span<const CheckRecord> checks);

  struct Statements;

 private:
  HistoryWriter(HistoryWrite where, std::unique_ptr<sql::Database> db,
                std::unique_ptr<Statements> statements);
  HistoryWrite where_;
  std::unique_ptr<sql::Database> db_;
  std::unique_ptr<Statements> statements_;
};

// Opens, then writes one cycle's checks: HistoryWriter's two steps at once.
[[nodiscard]] Result<void> write_history(const HistoryWrite& where,
                                         std::span<const CheckRecord> checks);

// A reader lists at most this many incidents of the last 30 days, the most
// recent of all the URLs it is asked for at once; it counts the others.
inline constexpr std::size_t kIncidentsListed = 1000;

// What the history knows of one URL at `now`; empty figures for a URL it
// never saw.
struct UrlHistory {
  TimeSplit last_24h;
  TimeSplit last_7d;
  TimeSplit last_30d;
  TimeSplit last_90d;
  std::optional<std::chrono::milliseconds> median_24h;
  std::optional<std::chrono::milliseconds> p95_24h;
  std::vector<DaySplit> days;                // the last 90 UTC days, oldest first
  std::vector<ResponsePoint> responses_24h;  // oldest first
  // Begun in the last 30 days, newest first, as far as the reader lists
  // them (kIncidentsListed); incidents_30d counts them all.
  std::vector<Incident> incidents;
  std::uint32_t incidents_30d = 0;
  std::optional<Incident> last_incident;  // however old
  // While its latest check was down: when that outage began.
  std::optional<UtcTime> down_since;
  bool last_slow = false;  // the latest check was up, but slow

  bool operator==(const UrlHistory&) const = default;
};

enum class HistoryDetail {
  splits,  // the windows' time splits, and since when a URL is down, alone
  all,
};

// Reads the history, never writing it (the file is opened read-only).
class HistoryReader {
 public:
  // Fails when the file is missing, not a database, or of a newer schema.
  [[nodiscard]] static Result<HistoryReader> open(const std::filesystem::path& path);
  ~HistoryReader();
  HistoryReader(HistoryReader&& other) noexcept;
  HistoryReader& operator=(HistoryReader&& other) noexcept;

  // The figures of each of `urls`, records' keys (CheckRecord::url), in
  // their order, read in one pass over each table. The windows end at `now`
  // and begin at the start of a UTC hour: "24 h" is the current hour and the
  // 23 before it. The span after the latest check counts up to `now` as if
  // `now` were the next check, as far as the siteward that wrote the file
  // vouches for (HistoryWrite::longest_span); an incident's URL and name are
  // the record's key.
  [[nodiscard]] Result<std::vector<UrlHistory>> urls(std::span<const std::string> urls, UtcTime now,
                                                     HistoryDetail detail = HistoryDetail::all);

 private:
  struct Queries;
  explicit HistoryReader(std::unique_ptr<Queries> queries);
  std::unique_ptr<Queries> queries_;
};

}  // namespace siteward
