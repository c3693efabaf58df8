// The lap history's tables and the check that a file holds them. Internal to
// src/history/.
//
//   sessions  id INTEGER PRIMARY KEY AUTOINCREMENT, key TEXT UNIQUE, track,
//             session_type, first_at, last_at (Unix ms)
//             index sessions_by_start (first_at, id): the list's order, the
//             cursor's seek and the prune's oldest first
//   laps      session REFERENCES sessions(id) ON DELETE CASCADE, number,
//             time_ms, valid, status, top_speed, fuel_used (NULL: unknown),
//             trace BLOB (trace_blob.hpp), PRIMARY KEY (session, number)
//             partial index laps_best (session, time_ms, number) over the
//             laps that can be best, so a session's best is one index seek
//
// The best lap is derived, not stored: the first of a session's laps that
// match kBestLapWhere in (time_ms, number) order. Derived in each query it is
// right after every commit, a replaced or pruned lap included, with nothing
// to keep up to date.
//
// Ids are AUTOINCREMENT so that a pruned session's id is never given to a new
// one: a cursor names one place in the list for good.
//
// The file says it is ours with PRAGMA application_id and which version of
// these tables it holds with PRAGMA user_version.
#pragma once

#include <cstdint>

#include "base/error.hpp"
#include "history/db.hpp"

namespace rozi::history::detail {

inline constexpr int64_t kApplicationId = 0x526f7a48;  // "RozH"
inline constexpr int64_t kSchemaVersion = 1;

// The laps that can be a session's best, word for word as in laps_best's
// WHERE: SQLite uses a partial index only for a query that repeats its terms.
#define ROZI_HISTORY_BEST_LAP_WHERE "valid = 1 AND status = 'complete' AND time_ms > 0"

enum class FileState {
  kEmpty,    // no tables at all: a new (or empty) file
  kCurrent,  // our tables, this version
};

// What the file at db holds. Not a database, another program's database, a
// version this program does not know: an error worded for "open PATH".
base::Result<FileState> Inspect(Db& db);

// Creates the tables in an empty file, with the file's auto_vacuum mode (it
// can only be chosen before the first table) and its version, in one
// transaction; another writer that got there first is no matter.
base::Status CreateSchema(Db& db);

}  // namespace rozi::history::detail
