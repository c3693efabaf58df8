// HistoryReader: the lap history as the HTTP API reads it, each answer from
// one statement, so from one committed state.
#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "history/db.hpp"
#include "history/history.hpp"
#include "history/schema.hpp"
#include "history/trace_blob.hpp"

namespace rozi::history {

namespace {

// A reader meets SQLITE_BUSY only in the moment another connection recovers
// the WAL after a crash; never because of the writer's transactions.
constexpr int kBusyTimeoutMs = 1000;

// What the file says, read as what it should be; a value out of range (a
// file changed by another program) is cut to the field's range rather than
// wrapped.
uint32_t asU32(int64_t v) {
  return static_cast<uint32_t>(std::clamp<int64_t>(v, 0, std::numeric_limits<uint32_t>::max()));
}
int asInt(int64_t v) {
  return static_cast<int>(std::clamp<int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

}  // namespace

struct HistoryReader::Impl {
  explicit Impl(detail::Db d) : db(std::move(d)) {}

  detail::Db db;
  detail::Stmt list;
  detail::Stmt session;
  detail::Stmt lap;
};

HistoryReader::HistoryReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HistoryReader::~HistoryReader() = default;

base::Result<std::unique_ptr<HistoryReader>> HistoryReader::Open(const std::string& path) {
  auto opened = detail::Db::Open(path, SQLITE_OPEN_READONLY);
  if (!opened) return opened.error();
  auto impl = std::make_unique<Impl>(std::move(*opened));
  detail::Db& db = impl->db;
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);
  auto state = detail::Inspect(db);
  if (!state) return state.error();
  if (*state == detail::FileState::kEmpty) return base::Error{"open " + path + ": no lap history in it"};

  struct {
    detail::Stmt* stmt;
    const char* sql;
  } const statements[] = {
      // Newest first, after the cursor (first_at, id) given as ?1, ?2.
      {&impl->list,
       "SELECT s.id, s.key, s.track, s.session_type, s.first_at, s.last_at, "
       "(SELECT count(*) FROM laps WHERE session = s.id), "
       "(SELECT time_ms FROM laps WHERE session = s.id AND " ROZI_HISTORY_BEST_LAP_WHERE
       " ORDER BY time_ms, number LIMIT 1) "
       "FROM sessions AS s WHERE (s.first_at, s.id) < (?1, ?2) "
       "ORDER BY s.first_at DESC, s.id DESC LIMIT ?3"},
      // The session, and its laps by number; one row with NULL lap columns
      // for a session without laps.
      {&impl->session,
       "SELECT s.key, s.track, s.session_type, s.first_at, s.last_at, "
       "l.number, l.time_ms, l.valid, l.status, l.top_speed, l.fuel_used, "
       "coalesce(l.number = (SELECT number FROM laps WHERE session = s.id AND " ROZI_HISTORY_BEST_LAP_WHERE
       " ORDER BY time_ms, number LIMIT 1), 0) "
       "FROM sessions AS s LEFT JOIN laps AS l ON l.session = s.id WHERE s.key = ?1 ORDER BY l.number"},
      {&impl->lap,
       "SELECT l.time_ms, l.valid, l.status, l.top_speed, l.fuel_used, l.trace "
       "FROM laps AS l JOIN sessions AS s ON s.id = l.session WHERE s.key = ?1 AND l.number = ?2"},
  };
  for (const auto& s : statements) {
    auto st = detail::Stmt::Prepare(db, s.sql);
    if (!st) return st.error();
    *s.stmt = std::move(*st);
  }
  return std::unique_ptr<HistoryReader>(new HistoryReader(std::move(impl)));
}

base::Result<SessionPage> HistoryReader::ListSessions(int limit, std::optional<Cursor> before) {
  if (limit < 1 || limit > kMaxListLimit) {
    return base::Error{"limit " + std::to_string(limit) + " is outside 1.." + std::to_string(kMaxListLimit)};
  }
  detail::Stmt& q = impl_->list;
  detail::Stmt::Scope scope(q);
  // No cursor: after the end of the order, which no session reaches (ids
  // stop short of the largest int64).
  const Cursor from = before.value_or(Cursor{std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max()});
  q.BindInt(1, from.FirstAtMs);
  q.BindInt(2, from.Id);
  q.BindInt(3, limit + 1);  // one more than asked tells whether a next page exists
  SessionPage page;
  Cursor last;
  int rc;
  while ((rc = q.Step()) == SQLITE_ROW) {
    if (page.Sessions.size() == static_cast<size_t>(limit)) {
      page.Next = last;
      break;
    }
    SessionSummary& s = page.Sessions.emplace_back();
    last = Cursor{q.Int(4), q.Int(0)};
    s.Info = SessionInfo{q.Text(1), q.Text(2), q.Text(3), q.Int(4), q.Int(5)};
    s.Laps = asInt(q.Int(6));
    s.BestLapMs = q.IsNull(7) ? 0 : asU32(q.Int(7));
  }
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return impl_->db.Fail("read", rc);
  return page;
}

base::Result<std::optional<SessionDetail>> HistoryReader::GetSession(std::string_view key) {
  // No stored key is longer; a longer one need not reach SQLite at all.
  if (key.size() > kMaxKeyBytes) return std::optional<SessionDetail>();
  detail::Stmt& q = impl_->session;
  detail::Stmt::Scope scope(q);
  q.BindText(1, key);
  std::optional<SessionDetail> out;
  int rc;
  while ((rc = q.Step()) == SQLITE_ROW) {
    if (!out) out = SessionDetail{SessionInfo{q.Text(0), q.Text(1), q.Text(2), q.Int(3), q.Int(4)}, {}};
    if (q.IsNull(5)) continue;  // a session without laps
    LapSummary& l = out->Laps.emplace_back();
    l.Number = asInt(q.Int(5));
    l.TimeMs = asU32(q.Int(6));
    l.Valid = q.Int(7) != 0;
    l.Status = q.Text(8);
    l.TopSpeed = asInt(q.Int(9));
    if (!q.IsNull(10)) l.FuelUsed = q.Double(10);
    l.Best = q.Int(11) != 0;
  }
  if (rc != SQLITE_DONE) return impl_->db.Fail("read", rc);
  return out;
}

base::Result<std::optional<LapRecord>> HistoryReader::GetLap(std::string_view key, int number) {
  if (key.size() > kMaxKeyBytes || number < 0 || number > kMaxLapNumber) return std::optional<LapRecord>();
  detail::Stmt& q = impl_->lap;
  detail::Stmt::Scope scope(q);
  q.BindText(1, key);
  q.BindInt(2, number);
  const int rc = q.Step();
  if (rc == SQLITE_DONE) return std::optional<LapRecord>();
  if (rc != SQLITE_ROW) return impl_->db.Fail("read", rc);
  LapRecord lap;
  lap.Number = number;
  lap.TimeMs = asU32(q.Int(0));
  lap.Valid = q.Int(1) != 0;
  lap.Status = q.Text(2);
  lap.TopSpeed = asInt(q.Int(3));
  if (!q.IsNull(4)) lap.FuelUsed = q.Double(4);
  auto trace = DecodeTrace(q.Blob(5));
  if (!trace) {
    return base::Error{"read lap " + std::to_string(number) + " of session " + std::string(key) + " from " +
                       impl_->db.path() + ": " + trace.error().text};
  }
  lap.Trace = std::move(*trace);
  return std::optional<LapRecord>(std::move(lap));
}

base::Result<std::vector<std::string>> HistoryReader::CheckIntegrity() {
  // Prepared per call: it is a rare, whole-file check, and a statement kept
  // would hold nothing worth keeping.
  auto q = detail::Stmt::Prepare(impl_->db, "PRAGMA integrity_check(100)");
  if (!q) return q.error();
  detail::Stmt::Scope scope(*q);
  std::vector<std::string> lines;
  int rc;
  while ((rc = q->Step()) == SQLITE_ROW) lines.push_back(q->Text(0));
  if (rc != SQLITE_DONE) return impl_->db.Fail("check", rc);
  return lines;
}

}  // namespace rozi::history
