// The file on disk as outside input: files that are not a lap history, a
// corrupt trace, open errors; and readers beside a writer.
#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "history/trace_blob.hpp"
#include "history_fixture.hpp"

namespace rozi::historytest {
namespace {

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

std::string randomBytes(size_t n) {
  std::mt19937 rng(7);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(HistoryFileTest, FilesThatAreNotALapHistoryAreRefusedAndLeftAlone) {
  TempDir dir;
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"a text file", [](const std::string& p) { writeFile(p, std::string(100, 'x') + "\n"); },
       "file is not a database"},
      {"random bytes", [](const std::string& p) { writeFile(p, randomBytes(8192)); }, "file is not a database"},
      {"SQLite's header and then garbage",
       [](const std::string& p) { writeFile(p, std::string("SQLite format 3\0", 16) + randomBytes(4080)); }, ""},
      {"another program's database",
       [](const std::string& p) { RawDb(p).Exec("CREATE TABLE notes (x); INSERT INTO notes VALUES (1)"); },
       "not a lap history database"},
      {"another program's database with a version",
       [](const std::string& p) { RawDb(p).Exec("CREATE TABLE notes (x); PRAGMA user_version = 1"); },
       "not a lap history database"},
      {"a lap history of a newer version",
       [](const std::string& p) {
         ASSERT_TRUE(HistoryWriter::Open(p, kNoCap));
         RawDb(p).Exec("PRAGMA user_version = 2");
       },
       "lap history of schema version 2, newer than this program's 1"},
      {"a lap history of version 0",
       [](const std::string& p) {
         ASSERT_TRUE(HistoryWriter::Open(p, kNoCap));
         RawDb(p).Exec("PRAGMA user_version = 0");
       },
       "unknown schema version 0"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const std::string path = dir / ("f" + std::to_string(i) + ".db");
    c.make(path);
    const std::string bytes = ReadFile(path);
    ASSERT_FALSE(bytes.empty()) << c.name;

    auto w = HistoryWriter::Open(path, kNoCap);
    ASSERT_FALSE(w) << c.name;
    EXPECT_EQ(w.error().text.rfind("open " + path + ": ", 0), 0u) << c.name << ": " << w.error().text;
    EXPECT_NE(w.error().text.find(c.says), std::string::npos) << c.name << ": " << w.error().text;
    auto r = HistoryReader::Open(path);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().text.find(c.says), std::string::npos) << c.name << ": " << r.error().text;

    EXPECT_TRUE(ReadFile(path) == bytes) << c.name << ": the file was changed";
  }
}

TEST(HistoryFileTest, OpenErrorsAreWordedAsTheSystemWordsThem) {
  TempDir dir;
  const std::string missing = dir / "missing.db";
  auto r = HistoryReader::Open(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "open " + missing + ": No such file or directory");
  EXPECT_EQ(FileSize(missing), 0u) << "a reader creates nothing";

  const std::string noDir = dir / "no/such/dir/history.db";
  auto w = HistoryWriter::Open(noDir, kNoCap);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().text, "open " + noDir + ": No such file or directory");

  // A reader of a file no writer has set up yet.
  const std::string empty = dir / "empty.db";
  writeFile(empty, "");
  r = HistoryReader::Open(empty);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "open " + empty + ": no lap history in it");
  // An empty file is a new database to the writer.
  EXPECT_TRUE(HistoryWriter::Open(empty, kNoCap));
}

TEST_F(HistoryTest, ACorruptTraceIsAnErrorNotACrash) {
  const SessionInfo s = Session("s", 1000);
  Commit(s, Lap(1, 90'000, true, "complete", 10));
  Commit(s, Lap(2, 91'000, true, "complete", 10));
  RawDb raw(path);
  const int64_t id = raw.Int("SELECT id FROM sessions WHERE key = 's'");
  std::vector<uint8_t> good = *EncodeTrace(ExactTrace(10));
  std::vector<uint8_t> truncated(good.begin(), good.end() - 1);
  std::vector<uint8_t> otherVersion = good;
  otherVersion[0] = 9;
  std::vector<uint8_t> hugeCount = good;
  hugeCount[4] = 0xff;
  struct Case {
    std::string name;
    std::function<void()> damage;
  };
  const std::vector<Case> cases = {
      {"empty", [&] { raw.SetTrace(id, 1, {}); }},
      {"truncated", [&] { raw.SetTrace(id, 1, truncated); }},
      {"another version", [&] { raw.SetTrace(id, 1, otherVersion); }},
      {"a count beyond any lap", [&] { raw.SetTrace(id, 1, hugeCount); }},
      {"random bytes", [&] { raw.SetTrace(id, 1, std::vector<uint8_t>(300, 0xa5)); }},
      {"text", [&] { raw.Exec("UPDATE laps SET trace = 'abc' WHERE number = 1"); }},
      {"a number", [&] { raw.Exec("UPDATE laps SET trace = 12345 WHERE number = 1"); }},
  };
  for (const Case& c : cases) {
    c.damage();
    auto lap = Reader().GetLap("s", 1);
    ASSERT_FALSE(lap) << c.name;
    EXPECT_EQ(lap.error().text.rfind("read lap 1 of session s from " + path + ": trace ", 0), 0u)
        << c.name << ": " << lap.error().text;
    // The rest of the history reads as before.
    auto other = Reader().GetLap("s", 2);
    ASSERT_TRUE(other && *other) << c.name;
    EXPECT_EQ((*other)->Trace, ExactTrace(10, 2)) << c.name;
    EXPECT_EQ(Detail("s").Laps.size(), 2u) << c.name;
  }

  // Larger than any row the writer makes: refused, not read into memory.
  raw.SetTrace(id, 1, std::vector<uint8_t>(2 << 20, 0x01));
  auto lap = Reader().GetLap("s", 1);
  ASSERT_FALSE(lap);
  EXPECT_EQ(lap.error().text, "read " + path + ": string or blob too big");
  EXPECT_EQ(Detail("s").Laps.size(), 2u) << "the list of laps reads no trace";
  auto page = Reader().ListSessions(1, std::nullopt);
  ASSERT_TRUE(page) << page.error().text;
  EXPECT_EQ(page->Sessions.at(0).Laps, 2);
  EXPECT_TRUE(Reader().GetLap("s", 2));
}

// The crash checker's question of a lap history: SQLite's own check, ok on a
// sound file, and naming the damaged page of one whose index page lost its
// cell count (the file still opens and reads, so only the check can tell).
TEST_F(HistoryTest, TheIntegrityCheckTellsASoundFileFromADamagedOne) {
  for (int i = 0; i < 5; ++i) Commit(Session("s" + std::to_string(i), 1000 * i), Lap(1, 90'000));
  auto sound = Reader().CheckIntegrity();
  ASSERT_TRUE(sound) << sound.error().text;
  EXPECT_EQ(*sound, std::vector<std::string>{"ok"});

  reader.reset();
  writer.reset();
  int64_t root = 0, pageSize = 0;
  {
    RawDb raw(path);
    raw.Exec("PRAGMA wal_checkpoint(TRUNCATE)");
    root = raw.Int("SELECT rootpage FROM sqlite_schema WHERE name = 'sessions_by_start'");
    pageSize = raw.Int("PRAGMA page_size");
  }
  ASSERT_GT(root, 0);
  // The index's one page says it holds no cell: bytes 3-4 of a b-tree page
  // header are its cell count.
  {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp((root - 1) * pageSize + 3);
    f.write("\0\0", 2);
  }
  auto damaged = Reader().CheckIntegrity();
  ASSERT_TRUE(damaged) << damaged.error().text;
  ASSERT_FALSE(damaged->empty());
  EXPECT_NE(damaged->front(), "ok");
  std::string said;
  for (const auto& line : *damaged) said += line + "\n";
  EXPECT_NE(said.find("page " + std::to_string(root)), std::string::npos) << said;
}

// Another connection plays a writer in the middle of a large lap: its
// transaction open, its pages already spilled to the file (a cache of one
// page). Without WAL that takes an exclusive lock, and a reader would wait
// and then fail; with it the reader reads the last committed state at once.
TEST_F(HistoryTest, AReaderDoesNotWaitForAnOpenWriteTransaction) {
  const SessionInfo s = Session("s", 1000);
  Commit(s, Lap(1, 90'000));
  Reader();  // open before the transaction begins
  RawDb other(path);
  ASSERT_TRUE(other.Exec("PRAGMA cache_size = 1"));
  ASSERT_TRUE(other.Exec("BEGIN IMMEDIATE"));
  ASSERT_TRUE(
      other.Exec("INSERT INTO laps (session, number, time_ms, valid, status, top_speed, fuel_used, trace) "
                 "SELECT id, 2, 80000, 1, 'complete', 300, NULL, zeroblob(4000000) FROM sessions"));

  auto page = Reader().ListSessions(10, std::nullopt);
  ASSERT_TRUE(page) << page.error().text;
  ASSERT_EQ(page->Sessions.size(), 1u);
  EXPECT_EQ(page->Sessions[0].Laps, 1);
  EXPECT_EQ(page->Sessions[0].BestLapMs, 90'000u) << "the faster lap is not committed yet";
  auto lap = Reader().GetLap("s", 1);
  ASSERT_TRUE(lap && *lap) << (lap ? "none" : lap.error().text);
  auto uncommitted = Reader().GetLap("s", 2);
  ASSERT_TRUE(uncommitted) << uncommitted.error().text;
  EXPECT_FALSE(*uncommitted);

  ASSERT_TRUE(other.Exec("COMMIT"));
  page = Reader().ListSessions(10, std::nullopt);
  ASSERT_TRUE(page) << page.error().text;
  EXPECT_EQ(page->Sessions.at(0).Laps, 2);
  EXPECT_EQ(page->Sessions.at(0).BestLapMs, 80'000u);
}

// Readers on threads of their own all through a writer's commits and prunes:
// never an error, always a consistent session.
TEST_F(HistoryTest, ReadersReadThroughCommitsAndPrunes) {
  OpenWriter(250 * 1024);  // room for about eight sessions of laps of 5 km
  constexpr int kSessions = 20;
  constexpr int kLapsEach = 4;
  std::atomic<bool> done{false};
  std::mutex mu;
  std::vector<std::string> errors;  // guarded by mu
  auto fail = [&](std::string e) {
    std::lock_guard lock(mu);
    errors.push_back(std::move(e));
  };
  auto read = [&] {
    auto opened = HistoryReader::Open(path);
    if (!opened) return fail(opened.error().text);
    HistoryReader& r = **opened;
    // Once more after the writer is done, so every reader reads at least once.
    for (bool last = false; !last;) {
      last = done.load();
      auto page = r.ListSessions(kMaxListLimit, std::nullopt);
      if (!page) return fail(page.error().text);
      for (const auto& listed : page->Sessions) {
        auto d = r.GetSession(listed.Info.Key);
        if (!d) return fail(d.error().text);
        if (!*d) continue;  // pruned meanwhile
        int best = 0, prev = 0;
        for (const LapSummary& l : (*d)->Laps) {
          if (l.Number <= prev) fail(listed.Info.Key + ": laps out of order");
          prev = l.Number;
          best += l.Best;
        }
        if (best > 1) fail(listed.Info.Key + ": two best laps");
        if ((*d)->Laps.empty()) continue;
        auto lap = r.GetLap(listed.Info.Key, (*d)->Laps.back().Number);
        if (!lap) return fail(lap.error().text);
        if (*lap && (*lap)->Trace.size() != 1001) fail(listed.Info.Key + ": a trace of the wrong length");
      }
    }
  };
  {
    std::vector<std::jthread> readers;
    for (int i = 0; i < 2; ++i) readers.emplace_back(read);
    for (int i = 0; i < kSessions * kLapsEach; ++i) {
      const SessionInfo s = Session("s" + std::to_string(i / kLapsEach), 1000 * (i / kLapsEach));
      auto st = writer->CommitLap(s, Lap(1 + i % kLapsEach, 90'000 - static_cast<uint32_t>(i), true, "complete", 1001));
      if (!st) fail(st.error().text);
    }
    done = true;
  }
  EXPECT_EQ(errors, std::vector<std::string>{});
  EXPECT_EQ(Detail("s" + std::to_string(kSessions - 1)).Laps.size(), static_cast<size_t>(kLapsEach));
  EXPECT_LT(Keys().size(), static_cast<size_t>(kSessions)) << "the cap pruned";
}

}  // namespace
}  // namespace rozi::historytest
