// Owned SQLite handles and the wording of their errors.
#include "history/db.hpp"

#include <utility>

namespace rozi::history::detail {

namespace {

// Failures of a system call, whose errno SQLite keeps: those read best in the
// system's own words. For the rest errno may be stale (SQLite probes files
// that need not exist), so SQLite's text is the right one.
bool systemFailure(int rc) {
  const int primary = rc & 0xff;
  return primary == SQLITE_CANTOPEN || primary == SQLITE_IOERR || primary == SQLITE_FULL;
}

}  // namespace

base::Result<Db> Db::Open(const std::string& path, int flags) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE, nullptr);
  // A handle comes back even from a failed open, to say why; it is closed
  // with the Db either way.
  Db db(raw, path);
  if (raw == nullptr) return base::Error{"open " + path + ": out of memory"};
  if (rc != SQLITE_OK) return db.Fail("open", rc);
  // A row read from the file is refused ("string or blob too big") past
  // this, rather than allocated: a file another program changed cannot make
  // a read take the box's memory.
  sqlite3_limit(raw, SQLITE_LIMIT_LENGTH, kMaxRowBytes);
  // SQLite's page cache, per connection: 1 MiB holds every session row and
  // a few traces, and bounds what the history adds to the box's memory
  // (the default is 2 MiB a connection).
  // Its failure (a file that is not a database) is left to the checks that
  // follow, which word it.
  (void)sqlite3_exec(raw, "PRAGMA cache_size = -1024", nullptr, nullptr, nullptr);
  return db;
}

base::Error Db::Fail(std::string_view op, int rc) const {
  if (systemFailure(rc)) {
    const int err = sqlite3_system_errno(db_.get());
    if (err != 0) return base::SysError(op, path_, err);
  }
  // The connection's message names the detail (which constraint, which
  // statement) when it is about this failure.
  const char* text = sqlite3_extended_errcode(db_.get()) == rc ? sqlite3_errmsg(db_.get()) : sqlite3_errstr(rc);
  std::string out(op);
  out.append(" ").append(path_).append(": ").append(text);
  return base::Error{std::move(out)};
}

base::Status Db::Exec(const char* sql, std::string_view op) {
  auto st = Stmt::Prepare(*this, sql);
  if (!st) return st.error();
  int rc;
  while ((rc = st->Step()) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return Fail(op, rc);
  return base::Ok();
}

base::Result<int64_t> Db::QueryInt(const char* sql, std::string_view op) {
  auto st = Stmt::Prepare(*this, sql);
  if (!st) return st.error();
  const int rc = st->Step();
  if (rc == SQLITE_ROW) return st->Int(0);
  if (rc == SQLITE_DONE) return base::Error{std::string(op) + " " + path_ + ": no value"};
  return Fail(op, rc);
}

base::Result<Stmt> Stmt::Prepare(const Db& db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  // Kept for the connection's life, so SQLite may plan it for reuse.
  const int rc = sqlite3_prepare_v3(db.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
  Stmt s;
  s.stmt_.reset(raw);
  if (rc != SQLITE_OK) return db.Fail("prepare a statement on", rc);
  return s;
}

void Stmt::BindInt(int i, int64_t v) { noteBind(sqlite3_bind_int64(stmt_.get(), i, v)); }
void Stmt::BindDouble(int i, double v) { noteBind(sqlite3_bind_double(stmt_.get(), i, v)); }
void Stmt::BindNull(int i) { noteBind(sqlite3_bind_null(stmt_.get(), i)); }

// SQLITE_TRANSIENT: SQLite copies the bytes, so the caller's buffer need not
// outlive the statement's run.
void Stmt::BindText(int i, std::string_view v) {
  noteBind(sqlite3_bind_text64(stmt_.get(), i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
void Stmt::BindBlob(int i, std::span<const uint8_t> v) {
  // A zero-length blob still has to be a blob, not NULL: data may be null
  // for an empty span, so point at something.
  static const uint8_t empty = 0;
  noteBind(sqlite3_bind_blob64(stmt_.get(), i, v.empty() ? &empty : v.data(), v.size(), SQLITE_TRANSIENT));
}

int Stmt::Step() {
  if (bindError_ != SQLITE_OK) return bindError_;
  return sqlite3_step(stmt_.get());
}

void Stmt::Reset() {
  sqlite3_reset(stmt_.get());
  sqlite3_clear_bindings(stmt_.get());
  bindError_ = SQLITE_OK;
}

std::string Stmt::Text(int col) const {
  const auto* p = sqlite3_column_text(stmt_.get(), col);
  const int n = sqlite3_column_bytes(stmt_.get(), col);
  if (p == nullptr || n <= 0) return {};
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

std::span<const uint8_t> Stmt::Blob(int col) const {
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_.get(), col));
  const int n = sqlite3_column_bytes(stmt_.get(), col);
  if (p == nullptr || n <= 0) return {};
  return {p, static_cast<size_t>(n)};
}

base::Status WriteTransaction::Begin() {
  if (auto st = db_.Exec("BEGIN IMMEDIATE", op_); !st) return st;
  open_ = true;
  return base::Ok();
}

base::Status WriteTransaction::Commit() {
  auto st = db_.Exec("COMMIT", op_);
  // A COMMIT that fails with SQLITE_BUSY leaves the transaction open; any
  // other failure has ended it. Either way the destructor's ROLLBACK is
  // right (and harmless when nothing is open).
  if (st) open_ = false;
  return st;
}

WriteTransaction::~WriteTransaction() {
  if (open_) sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
}

}  // namespace rozi::history::detail
