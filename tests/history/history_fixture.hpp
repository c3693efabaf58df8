// Shared by the history tests: sessions and laps to store, traces whose
// values survive the BLOB's quantisation exactly, a raw SQLite connection to
// look at and damage the file behind the history's back, and a fixture with
// a writer and a reader on a file in a temporary directory.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "history/history.hpp"
#include "support/temp_dir.hpp"

namespace rozi::history {

// So that a failed comparison shows the points.
inline void PrintTo(const GridPoint& g, std::ostream* os) {
  *os << "{d " << g.Distance << ", t " << g.LapTimeMs << ", v " << g.Speed << ", thr " << g.Throttle << ", brk "
      << g.Brake << ", str " << g.Steer << ", gear " << int{g.Gear} << ", rpm " << g.Rpm << ", x " << g.WorldX << ", z "
      << g.WorldZ << "}";
}

}  // namespace rozi::history

namespace rozi::historytest {

using namespace rozi::history;
using testsupport::TempDir;

inline constexpr uint64_t kNoCap = uint64_t{1} << 40;

inline SessionInfo Session(std::string key, int64_t firstAtMs) {
  return SessionInfo{std::move(key), "Monza", "Time Trial", firstAtMs, firstAtMs + 90'000};
}

// n points 5 m apart whose pedal and wheel values are multiples of the
// BLOB's steps, so they come back exactly; seed makes traces differ.
inline std::vector<GridPoint> ExactTrace(size_t n, int seed = 0) {
  std::vector<GridPoint> t(n);
  for (size_t i = 0; i < n; ++i) {
    const auto k = static_cast<int>(i) + seed;
    GridPoint& g = t[i];
    g.Distance = 5.0f * static_cast<float>(i);
    g.LapTimeMs = static_cast<uint32_t>(i * 61 + static_cast<size_t>(seed));
    g.Speed = static_cast<uint16_t>(80 + k % 240);
    g.Throttle = static_cast<float>(k % 256) / 255.0f;
    g.Brake = static_cast<float>((k * 7) % 256) / 255.0f;
    g.Steer = static_cast<float>((k * 131) % 65535 - 32767) / 32767.0f;
    g.Gear = static_cast<int8_t>(k % 10 - 1);
    g.Rpm = static_cast<uint16_t>(4000 + (k * 37) % 9000);
    g.WorldX = 0.25f * static_cast<float>(k) - 300.0f;
    g.WorldZ = -0.5f * static_cast<float>(k) + 120.0f;
  }
  return t;
}

inline LapRecord Lap(int number, uint32_t timeMs, bool valid = true, std::string status = "complete",
                     size_t points = 20) {
  LapRecord l;
  l.Number = number;
  l.TimeMs = timeMs;
  l.Valid = valid;
  l.Status = std::move(status);
  l.TopSpeed = 300 + number;
  l.FuelUsed = 1.5 + number / 8.0;
  l.Trace = ExactTrace(points, number);
  return l;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline uint64_t FileSize(const std::string& path) {
  std::error_code ec;
  const auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : n;
}

// A connection of the test's own to the history's file.
class RawDb {
 public:
  explicit RawDb(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "open " << path << ": " << sqlite3_errmsg(db_);
    }
    sqlite3_busy_timeout(db_, 5000);
    // A session deleted by the test takes its laps with it, as the writer's.
    sqlite3_exec(db_, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr);
  }
  ~RawDb() { sqlite3_close_v2(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  // Runs the test's own SQL; false (and a failure) when it fails.
  bool Exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (err ? err : "?");
      sqlite3_free(err);
      return false;
    }
    return true;
  }
  // The first column of the first row, or -1.
  int64_t Int(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    int64_t v = -1;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
      v = sqlite3_column_int64(s, 0);
    } else {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
    }
    sqlite3_finalize(s);
    return v;
  }
  // Sets the trace of one lap to blob, bound as a parameter.
  void SetTrace(int64_t session, int number, const std::vector<uint8_t>& blob) {
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_, "UPDATE laps SET trace = ?1 WHERE session = ?2 AND number = ?3", -1, &s, nullptr),
              SQLITE_OK);
    sqlite3_bind_blob(s, 1, blob.empty() ? "" : static_cast<const void*>(blob.data()), static_cast<int>(blob.size()),
                      SQLITE_TRANSIENT);
    sqlite3_bind_int64(s, 2, session);
    sqlite3_bind_int(s, 3, number);
    EXPECT_EQ(sqlite3_step(s), SQLITE_DONE) << sqlite3_errmsg(db_);
    EXPECT_EQ(sqlite3_changes(db_), 1);
    sqlite3_finalize(s);
  }

 private:
  sqlite3* db_ = nullptr;
};

// A writer and a reader on dir/history.db.
class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override { OpenWriter(kNoCap); }

  void OpenWriter(uint64_t cap) {
    writer.reset();
    auto w = HistoryWriter::Open(path, cap);
    ASSERT_TRUE(w) << w.error().text;
    writer = std::move(*w);
  }
  HistoryReader& Reader() {
    if (!reader) {
      auto r = HistoryReader::Open(path);
      EXPECT_TRUE(r) << r.error().text;
      if (r) reader = std::move(*r);
    }
    return *reader;
  }
  void Commit(const SessionInfo& s, const LapRecord& l) {
    auto st = writer->CommitLap(s, l);
    ASSERT_TRUE(st) << st.error().text;
  }
  // Every session's key, newest first.
  std::vector<std::string> Keys() {
    std::vector<std::string> keys;
    auto page = Reader().ListSessions(kMaxListLimit, std::nullopt);
    EXPECT_TRUE(page) << page.error().text;
    if (page) {
      for (const auto& s : page->Sessions) keys.push_back(s.Info.Key);
    }
    return keys;
  }
  SessionDetail Detail(const std::string& key) {
    auto d = Reader().GetSession(key);
    EXPECT_TRUE(d) << d.error().text;
    EXPECT_TRUE(d && *d) << "no session " << key;
    return d && *d ? **d : SessionDetail{};
  }

  TempDir dir;
  std::string path = dir / "history.db";
  std::unique_ptr<HistoryWriter> writer;
  std::unique_ptr<HistoryReader> reader;
};

}  // namespace rozi::historytest
