// HistoryWriter: one lap per transaction into the lap history, and the
// pruning that keeps the history within its cap.
//
// The connection's settings, and why:
// - journal_mode=WAL: readers on their own connections read the last
//   committed state while a lap is written, and never wait for it.
// - synchronous=FULL: the WAL is flushed to the card at every commit. With
//   NORMAL a commit in WAL mode is durable only at the next checkpoint, and
//   a power cut would take back laps CommitLap had already reported stored.
//   That is one flush of the card per lap, the commit's own.
// - secure_delete=OFF: Debian's SQLite overwrites every freed byte by
//   default; a pruned session would then cost writing all its traces again,
//   as zeros, for data that is no secret.
// - auto_vacuum=INCREMENTAL (set at creation, schema.cpp): freed pages stay
//   in the file and later laps reuse them; only past a slack
//   (kFreeSlackDivisor) are they given back, by moving the pages at the file's tail into the holes,
//   never by rewriting the whole file as VACUUM does.
// - a Prune that deleted or gave back anything ends with a TRUNCATE
//   checkpoint: the WAL's pages go into the database and the WAL is
//   emptied, so a prune on a disk running low gives back the WAL's room too.
//   Otherwise the WAL is checkpointed only once it holds kWalCheckpointBytes
//   (about forty laps): a checkpoint after every lap would cost the card two
//   more flushes and the database's pages written twice per lap, and a
//   lap's commit on an SD card would take four times as long.
// - busy_timeout: a checkpoint waits for readers to leave the WAL, and
//   another process's writer (a tool on the same file) for the write lock.
#include <sqlite3.h>
#include <sys/stat.h>

#include <cmath>
#include <optional>
#include <utility>

#include "history/db.hpp"
#include "history/history.hpp"
#include "history/schema.hpp"
#include "history/trace_blob.hpp"

namespace rozi::history {

namespace {

constexpr int kBusyTimeoutMs = 5000;
// Free pages the file keeps, as a fraction of the cap. At a cap of a few MB
// or more that is more than a session's laps take (about 1 MB an hour), so
// pruning at the cap, lap after lap, reuses the pages a pruned session left
// instead of shrinking and regrowing the file; a much smaller cap (the disk
// running low) gives them back.
constexpr uint64_t kFreeSlackDivisor = 8;

// A step of giving free pages back: 1 MB of 4 KB pages. A literal, since a
// pragma takes no bound parameter.
constexpr const char* kVacuumStep = "PRAGMA incremental_vacuum(256)";

// Copies the WAL into the database and empties it, so that what the WAL held
// goes back to the file system. Busy (a reader still in the WAL when the
// timeout ends) is no failure: the pages are checkpointed as far as they
// could be, the rest next time.
constexpr uint64_t kWalCheckpointBytes = 1024 * 1024;

base::Status checkpoint(detail::Db& db) {
  const int rc = sqlite3_wal_checkpoint_v2(db.get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  if (rc != SQLITE_OK && rc != SQLITE_BUSY) return db.Fail("checkpoint", rc);
  return base::Ok();
}

bool hasControl(std::string_view s) {
  for (const char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return true;
  }
  return false;
}

// A text's bounds; the text itself is not echoed, it may be anything.
base::Status checkName(std::string_view what, std::string_view text, size_t maxBytes, bool mayBeEmpty) {
  if (text.empty() && !mayBeEmpty) return base::Error{std::string(what) + " is empty"};
  if (text.size() > maxBytes) {
    return base::Error{std::string(what) + " of " + std::to_string(text.size()) + " bytes is longer than " +
                       std::to_string(maxBytes)};
  }
  if (hasControl(text)) return base::Error{std::string(what) + " holds a control character"};
  return base::Ok();
}

base::Status checkSession(const SessionInfo& s) {
  if (auto st = checkName("session key", s.Key, kMaxKeyBytes, false); !st) return st;
  const std::string of = "session " + s.Key + ": ";
  if (auto st = checkName(of + "track", s.Track, kMaxNameBytes, true); !st) return st;
  if (auto st = checkName(of + "session type", s.SessionType, kMaxNameBytes, true); !st) return st;
  if (s.LastAtMs < s.FirstAtMs) {
    return base::Error{of + "last datagram at " + std::to_string(s.LastAtMs) + " is before the first at " +
                       std::to_string(s.FirstAtMs)};
  }
  return base::Ok();
}

base::Status checkLap(const SessionInfo& s, const LapRecord& lap) {
  if (lap.Number < 0 || lap.Number > kMaxLapNumber) {
    return base::Error{"session " + s.Key + ": lap number " + std::to_string(lap.Number) + " is outside 0.." +
                       std::to_string(kMaxLapNumber)};
  }
  const std::string of = "lap " + std::to_string(lap.Number) + " of session " + s.Key + ": ";
  if (!IsLapStatus(lap.Status)) return base::Error{of + "status is none of complete, out, partial, cut off"};
  if (lap.TopSpeed < 0 || lap.TopSpeed > 65535) {
    return base::Error{of + "top speed " + std::to_string(lap.TopSpeed) + " is outside 0..65535"};
  }
  if (std::isinf(lap.FuelUsed)) return base::Error{of + "fuel used is infinite"};
  if (lap.Trace.size() > kMaxTracePoints) {
    return base::Error{of + "a trace of " + std::to_string(lap.Trace.size()) + " points is more than the " +
                       std::to_string(kMaxTracePoints) + " a lap may have"};
  }
  return base::Ok();
}

}  // namespace

struct HistoryWriter::Impl {
  explicit Impl(detail::Db d) : db(std::move(d)) {}

  // (pages in the file, free pages among them)
  base::Result<std::pair<int64_t, int64_t>> pages(std::string_view op) {
    auto count = db.QueryInt("PRAGMA page_count", op);
    if (!count) return count.error();
    auto free = db.QueryInt("PRAGMA freelist_count", op);
    if (!free) return free.error();
    return std::pair{*count, *free};
  }
  uint64_t usedBytes(std::pair<int64_t, int64_t> p) const {
    return static_cast<uint64_t>(p.first - p.second) * static_cast<uint64_t>(pageSize);
  }

  detail::Db db;
  uint64_t maxBytes = 0;
  int64_t pageSize = 4096;
  // The session of the last CommitLap, which Prune keeps (but for a cap of 0).
  std::optional<int64_t> current;

  detail::Stmt upsertSession;
  detail::Stmt upsertLap;
  detail::Stmt oldestSession;
  detail::Stmt deleteSession;
  detail::Stmt dropLaps;
  detail::Stmt bestLap;
};

HistoryWriter::HistoryWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HistoryWriter::~HistoryWriter() = default;

base::Result<std::unique_ptr<HistoryWriter>> HistoryWriter::Open(const std::string& path, uint64_t maxBytes) {
  auto opened = detail::Db::Open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (!opened) return opened.error();
  auto impl = std::make_unique<Impl>(std::move(*opened));
  impl->maxBytes = maxBytes;
  detail::Db& db = impl->db;
  sqlite3_busy_timeout(db.get(), kBusyTimeoutMs);

  // What the file is, before anything writes to it: a file that is not ours
  // is left exactly as it was.
  auto state = detail::Inspect(db);
  if (!state) return state.error();
  if (*state == detail::FileState::kEmpty) {
    if (auto st = detail::CreateSchema(db); !st) return st.error();
  }
  {
    auto mode = detail::Stmt::Prepare(db, "PRAGMA journal_mode = WAL");
    if (!mode) return mode.error();
    const int rc = mode->Step();
    if (rc != SQLITE_ROW) return db.Fail("open", rc);
    // A file system without the shared memory WAL needs keeps the old mode,
    // and readers would then wait for the writer.
    if (mode->Text(0) != "wal") return base::Error{"open " + path + ": WAL journal mode not available"};
  }
  for (const char* sql : {"PRAGMA synchronous = FULL", "PRAGMA secure_delete = OFF", "PRAGMA foreign_keys = ON"}) {
    if (auto st = db.Exec(sql, "open"); !st) return st.error();
  }
  auto pageSize = db.QueryInt("PRAGMA page_size", "open");
  if (!pageSize) return pageSize.error();
  impl->pageSize = *pageSize;

  struct {
    detail::Stmt* stmt;
    const char* sql;
  } const statements[] = {
      {&impl->upsertSession,
       "INSERT INTO sessions (key, track, session_type, first_at, last_at) VALUES (?1, ?2, ?3, ?4, ?5) "
       "ON CONFLICT (key) DO UPDATE SET track = excluded.track, session_type = excluded.session_type, "
       "last_at = excluded.last_at RETURNING id"},
      {&impl->upsertLap,
       "INSERT INTO laps (session, number, time_ms, valid, status, top_speed, fuel_used, trace) "
       "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
       "ON CONFLICT (session, number) DO UPDATE SET time_ms = excluded.time_ms, valid = excluded.valid, "
       "status = excluded.status, top_speed = excluded.top_speed, fuel_used = excluded.fuel_used, "
       "trace = excluded.trace"},
      // ?1 is the session kept, or NULL to keep none.
      {&impl->oldestSession, "SELECT id FROM sessions WHERE id IS NOT ?1 ORDER BY first_at, id LIMIT 1"},
      {&impl->deleteSession, "DELETE FROM sessions WHERE id = ?1"},
      {&impl->dropLaps, "DELETE FROM laps WHERE session = (SELECT id FROM sessions WHERE key = ?1) AND number >= ?2"},
      // The readers' order of the best lap: the earlier of equal times.
      {&impl->bestLap,
       "SELECT number FROM laps WHERE session = (SELECT id FROM sessions WHERE key = ?1) "
       "AND " ROZI_HISTORY_BEST_LAP_WHERE " ORDER BY time_ms, number LIMIT 1"},
  };
  for (const auto& s : statements) {
    auto st = detail::Stmt::Prepare(db, s.sql);
    if (!st) return st.error();
    *s.stmt = std::move(*st);
  }
  return std::unique_ptr<HistoryWriter>(new HistoryWriter(std::move(impl)));
}

base::Status HistoryWriter::CommitLap(const SessionInfo& s, const LapRecord& lap) {
  if (auto st = checkSession(s); !st) return st;
  if (auto st = checkLap(s, lap); !st) return st;
  Impl& w = *impl_;
  if (w.maxBytes == 0) return Prune(0);
  auto trace = EncodeTrace(lap.Trace);
  if (!trace) return trace.error();

  detail::WriteTransaction txn(w.db, "write");
  if (auto st = txn.Begin(); !st) return st;
  int64_t id;
  {
    detail::Stmt::Scope scope(w.upsertSession);
    w.upsertSession.BindText(1, s.Key);
    w.upsertSession.BindText(2, s.Track);
    w.upsertSession.BindText(3, s.SessionType);
    w.upsertSession.BindInt(4, s.FirstAtMs);
    w.upsertSession.BindInt(5, s.LastAtMs);
    const int rc = w.upsertSession.Step();
    if (rc != SQLITE_ROW) return w.db.Fail("write", rc);
    id = w.upsertSession.Int(0);
  }
  {
    detail::Stmt::Scope scope(w.upsertLap);
    w.upsertLap.BindInt(1, id);
    w.upsertLap.BindInt(2, lap.Number);
    w.upsertLap.BindInt(3, lap.TimeMs);
    w.upsertLap.BindInt(4, lap.Valid ? 1 : 0);
    w.upsertLap.BindText(5, lap.Status);
    w.upsertLap.BindInt(6, lap.TopSpeed);
    if (std::isnan(lap.FuelUsed)) {
      w.upsertLap.BindNull(7);
    } else {
      w.upsertLap.BindDouble(7, lap.FuelUsed);
    }
    w.upsertLap.BindBlob(8, *trace);
    const int rc = w.upsertLap.Step();
    if (rc != SQLITE_DONE) return w.db.Fail("write", rc);
  }
  if (auto st = txn.Commit(); !st) return st;
  w.current = id;
  return Prune(w.maxBytes);
}

base::Status HistoryWriter::DropLaps(std::string_view key, int fromNumber) {
  Impl& w = *impl_;
  detail::Stmt::Scope scope(w.dropLaps);
  w.dropLaps.BindText(1, key);
  w.dropLaps.BindInt(2, fromNumber);
  const int rc = w.dropLaps.Step();
  if (rc != SQLITE_DONE) return w.db.Fail("drop laps", rc);
  return base::Ok();
}

base::Result<int> HistoryWriter::BestLapNumber(std::string_view key) {
  Impl& w = *impl_;
  detail::Stmt::Scope scope(w.bestLap);
  w.bestLap.BindText(1, key);
  const int rc = w.bestLap.Step();
  if (rc == SQLITE_DONE) return 0;
  if (rc != SQLITE_ROW) return w.db.Fail("read", rc);
  return static_cast<int>(w.bestLap.Int(0));
}

base::Status HistoryWriter::Prune(uint64_t maxBytes) {
  Impl& w = *impl_;
  auto pages = w.pages("prune");
  if (!pages) return pages.error();
  bool deleted = false;
  if (w.usedBytes(*pages) > maxBytes) {
    deleted = true;
    detail::WriteTransaction txn(w.db, "prune");
    if (auto st = txn.Begin(); !st) return st;
    pages = w.pages("prune");  // again, now that no other writer can change them
    if (!pages) return pages.error();
    while (w.usedBytes(*pages) > maxBytes) {
      int64_t oldest;
      {
        detail::Stmt::Scope scope(w.oldestSession);
        if (maxBytes > 0 && w.current) w.oldestSession.BindInt(1, *w.current);
        const int rc = w.oldestSession.Step();
        if (rc == SQLITE_DONE) break;  // nothing left that may go
        if (rc != SQLITE_ROW) return w.db.Fail("prune", rc);
        oldest = w.oldestSession.Int(0);
      }
      {
        detail::Stmt::Scope scope(w.deleteSession);
        w.deleteSession.BindInt(1, oldest);
        const int rc = w.deleteSession.Step();
        if (rc != SQLITE_DONE) return w.db.Fail("prune", rc);
      }
      if (oldest == w.current) w.current.reset();
      pages = w.pages("prune");
      if (!pages) return pages.error();
    }
    // The deletions are committed before any page is moved: they write
    // little, so they get through on a nearly full disk, and what they freed
    // is reused by the next laps even if giving it back fails.
    if (auto st = txn.Commit(); !st) return st;
  }
  // Free pages past the slack go back a step at a time, each step its own
  // transaction and checkpoint, so the WAL never needs more than a step's
  // room. A step that frees nothing (a file without auto-vacuum) ends it.
  const auto slackPages = static_cast<int64_t>(maxBytes / kFreeSlackDivisor / static_cast<uint64_t>(w.pageSize));
  bool changed = deleted;
  while (pages->second > slackPages) {
    changed = true;
    const int64_t before = pages->second;
    if (auto st = w.db.Exec(kVacuumStep, "prune"); !st) return st;
    if (auto st = checkpoint(w.db); !st) return st;
    pages = w.pages("prune");
    if (!pages) return pages.error();
    if (pages->second >= before) break;
  }
  struct stat wal {};
  const bool walLarge =
      ::stat((w.db.path() + "-wal").c_str(), &wal) == 0 && static_cast<uint64_t>(wal.st_size) >= kWalCheckpointBytes;
  return changed || walLarge ? checkpoint(w.db) : base::Ok();
}

uint64_t HistoryWriter::SizeBytes() {
  auto pages = impl_->pages("size");
  return pages ? impl_->usedBytes(*pages) : 0;
}

}  // namespace rozi::history
