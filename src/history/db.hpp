// The little of the SQLite C API the history uses, as owned handles: a
// connection, a prepared statement, a write transaction. Internal to
// src/history/; nothing outside it includes sqlite3.h through here.
//
// Threads: a Db and its statements belong to one thread at a time (they are
// opened with SQLITE_OPEN_NOMUTEX, so SQLite takes no lock of its own for
// them); the writer and each reader own theirs.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace rozi::history::detail {

// The largest row the history writes is a lap with the longest trace, about
// 500 KB; twice that is room to spare.
inline constexpr int kMaxRowBytes = 1 << 20;

class Db {
 public:
  // Opens path with flags (SQLITE_OPEN_READONLY, or READWRITE | CREATE);
  // NOMUTEX and extended result codes are always added. The file is not read
  // yet: SQLite reads it at the first statement.
  static base::Result<Db> Open(const std::string& path, int flags);

  sqlite3* get() const { return db_.get(); }
  const std::string& path() const { return path_; }

  // "op PATH: text", in the system's words (strerror) where the failure
  // was a system call's (opening, reading, writing, a full disk), in
  // SQLite's otherwise ("file is not a database").
  base::Error Fail(std::string_view op, int rc) const;

  // Runs sql, which holds no value from outside (pragmas, BEGIN, COMMIT),
  // stepping it to its end.
  base::Status Exec(const char* sql, std::string_view op);
  // The first column of the first row of sql (a pragma that reads a number).
  base::Result<int64_t> QueryInt(const char* sql, std::string_view op);

 private:
  struct Closer {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
  };
  Db(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}

  std::unique_ptr<sqlite3, Closer> db_;
  std::string path_;
};

// A prepared statement. Every value reaches it through a Bind*; the first
// bind that fails is kept and returned by Step, so callers check once.
class Stmt {
 public:
  Stmt() = default;
  static base::Result<Stmt> Prepare(const Db& db, const char* sql);

  void BindInt(int i, int64_t v);
  void BindDouble(int i, double v);
  void BindNull(int i);
  void BindText(int i, std::string_view v);
  void BindBlob(int i, std::span<const uint8_t> v);

  // SQLITE_ROW, SQLITE_DONE, or the error code (a failed bind's included).
  int Step();
  // Ends the statement's run and forgets its values. Until then a reading
  // statement keeps its read transaction, and with it an old snapshot that
  // holds back the writer's checkpoint: Scope makes sure it happens.
  void Reset();

  int64_t Int(int col) const { return sqlite3_column_int64(stmt_.get(), col); }
  double Double(int col) const { return sqlite3_column_double(stmt_.get(), col); }
  bool IsNull(int col) const { return sqlite3_column_type(stmt_.get(), col) == SQLITE_NULL; }
  std::string Text(int col) const;
  std::span<const uint8_t> Blob(int col) const;

  // Resets the statement when the scope ends, however it ends.
  class Scope {
   public:
    explicit Scope(Stmt& s) : s_(s) {}
    ~Scope() { s_.Reset(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    Stmt& s_;
  };

 private:
  struct Finalizer {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
  };
  void noteBind(int rc) {
    if (rc != SQLITE_OK && bindError_ == SQLITE_OK) bindError_ = rc;
  }

  std::unique_ptr<sqlite3_stmt, Finalizer> stmt_;
  int bindError_ = SQLITE_OK;
};

// BEGIN IMMEDIATE (the write lock at once, so a busy database is met at the
// start and waited for under busy_timeout, not half-way); rolled back when
// the scope ends without a Commit.
class WriteTransaction {
 public:
  WriteTransaction(Db& db, std::string_view op) : db_(db), op_(op) {}
  ~WriteTransaction();
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;

  base::Status Begin();
  base::Status Commit();

 private:
  Db& db_;
  std::string op_;
  bool open_ = false;
};

}  // namespace rozi::history::detail
