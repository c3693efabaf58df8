// The lap history's tables (schema.hpp) and the check of a file's kind and
// version before anything is written to it.
#include "history/schema.hpp"

#include <string>

namespace rozi::history::detail {

namespace {

// Version 1. A later version adds its changes as a step from the one
// before, run by the writer on an older file.
constexpr const char* kCreate[] = {
    R"(CREATE TABLE sessions (
         id INTEGER PRIMARY KEY AUTOINCREMENT,
         key TEXT NOT NULL UNIQUE,
         track TEXT NOT NULL,
         session_type TEXT NOT NULL,
         first_at INTEGER NOT NULL,
         last_at INTEGER NOT NULL))",
    "CREATE INDEX sessions_by_start ON sessions (first_at, id)",
    R"(CREATE TABLE laps (
         session INTEGER NOT NULL REFERENCES sessions (id) ON DELETE CASCADE,
         number INTEGER NOT NULL,
         time_ms INTEGER NOT NULL,
         valid INTEGER NOT NULL,
         status TEXT NOT NULL CHECK (status IN ('complete', 'out', 'partial', 'cut off')),
         top_speed INTEGER NOT NULL,
         fuel_used REAL,
         trace BLOB NOT NULL,
         PRIMARY KEY (session, number)))",
    ("CREATE INDEX laps_best ON laps (session, time_ms, number) WHERE " ROZI_HISTORY_BEST_LAP_WHERE),
    "PRAGMA application_id = 1383037512",  // kApplicationId
    "PRAGMA user_version = 1",             // kSchemaVersion
};
static_assert(kApplicationId == 1383037512 && kSchemaVersion == 1, "the pragmas above write these");

}  // namespace

base::Result<FileState> Inspect(Db& db) {
  // The first read of the file: where a file that is not a database says so.
  auto app = db.QueryInt("PRAGMA application_id", "open");
  if (!app) return app.error();
  auto version = db.QueryInt("PRAGMA user_version", "open");
  if (!version) return version.error();
  auto objects = db.QueryInt("SELECT count(*) FROM sqlite_schema", "open");
  if (!objects) return objects.error();

  const std::string where = "open " + db.path() + ": ";
  if (*app == kApplicationId) {
    if (*version == kSchemaVersion) return FileState::kCurrent;
    if (*version > kSchemaVersion) {
      return base::Error{where + "lap history of schema version " + std::to_string(*version) +
                         ", newer than this program's " + std::to_string(kSchemaVersion)};
    }
    return base::Error{where + "lap history of unknown schema version " + std::to_string(*version)};
  }
  if (*app == 0 && *version == 0 && *objects == 0) return FileState::kEmpty;
  return base::Error{where + "not a lap history database"};
}

base::Status CreateSchema(Db& db) {
  // Before the first table, and before the file is switched to WAL, which
  // writes its first page and fixes the mode.
  if (auto st = db.Exec("PRAGMA auto_vacuum = INCREMENTAL", "open"); !st) return st;
  WriteTransaction txn(db, "open");
  if (auto st = txn.Begin(); !st) return st;
  auto state = Inspect(db);
  if (!state) return state.error();
  if (*state == FileState::kCurrent) return base::Ok();  // created meanwhile by another writer
  for (const char* sql : kCreate) {
    if (auto st = db.Exec(sql, "open"); !st) return st;
  }
  return txn.Commit();
}

}  // namespace rozi::history::detail
