// rozi_crash_replay end to end on recordings made here: a real ext4 image
// (mkfs.ext4) whose spool files are written with debugfs step by step, the
// writes of each step taken from the image's change and logged, a flush
// after each step. A sound run passes; each way a run can go wrong is a
// variant of it that must be told, by state and file; a recording that
// cannot be read is a status of 2. Skipped where e2fsprogs is missing.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/time.hpp"
#include "crash/log_writer.hpp"
#include "crash/state_check.hpp"
#include "history/history.hpp"
#include "spool/capture_format.hpp"
#include "support/temp_dir.hpp"
#include "telemetry/catalogue.hpp"

namespace rozi::crashtest {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

constexpr int64_t kT0 = 1'800'000'000'000;  // ms
const std::string kSpool = "/.config/Veltrak/spool";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

bool haveTools() {
  for (const char* tool : {"mkfs.ext4", "debugfs", "e2fsck"}) {
    auto r = crash::RunTool({tool, "-V"}, "/dev/null");
    if (!r) return false;
  }
  return true;
}

struct Rec {
  int64_t ms;
  std::string datagram;
};

// A datagram as the game sends it: packet format 2026, the id, the
// catalogue's size; n makes each one differ.
std::string datagram(uint8_t id, uint32_t n, size_t size = 0) {
  std::string d(size != 0 ? size : telemetry::kCatalogue[id].size, '\0');
  d[0] = static_cast<char>(2026 & 0xff);
  d[1] = static_cast<char>(2026 >> 8);
  d[6] = static_cast<char>(id);
  for (int i = 0; i < 4; ++i) d[19 + static_cast<size_t>(i)] = static_cast<char>(n >> (8 * i));
  return d;
}

std::vector<Rec> records(int n) {
  std::vector<Rec> r;
  const uint8_t ids[] = {0, 2, 6, 7, 1};
  for (int i = 0; i < n; ++i) r.push_back({kT0 + 100 * i, datagram(ids[i % 5], static_cast<uint32_t>(i))});
  return r;
}

std::string capture(const std::vector<Rec>& recs, size_t from, size_t to) {
  std::string c(spool::kCaptureMagic);
  for (size_t i = from; i < to; ++i) {
    uint8_t h[spool::kRecordHeaderSize];
    spool::EncodeRecordHeader(h, recs[i].ms, static_cast<uint32_t>(recs[i].datagram.size()));
    c.append(reinterpret_cast<const char*>(h), sizeof h);
    c += recs[i].datagram;
  }
  return c;
}

std::string batch(int64_t capturedAtMs) {
  const std::string at = base::FormatRFC3339(base::WallTime::FromUnixNanos(capturedAtMs * 1'000'000));
  return R"({"version":1,"batchId":"box-)" + std::to_string(capturedAtMs) + R"(","samples":[{"capturedAt":")" + at +
         R"(","lap":1}]})";
}

// A run of the box, made step by step on a real ext4 image.
class SyntheticRun {
 public:
  explicit SyntheticRun(const std::string& recDir) : rec_(recDir), img_(recDir + "/work.img") {
    fs::create_directories(rec_ + "/cloud/raw");
    fs::create_directories(rec_ + "/cloud/batches");
    EXPECT_EQ(*crash::RunTool({"truncate", "-s", "8M", img_}, rec_ + "/tool.log"), 0);
    EXPECT_EQ(*crash::RunTool({"mkfs.ext4", "-q", "-F", img_}, rec_ + "/tool.log"), 0) << readFile(rec_ + "/tool.log");
    debugfs({"mkdir /.config", "mkdir /.config/Veltrak", "mkdir " + kSpool, "mkdir " + kSpool + "/raw",
             "mkdir " + kSpool + "/batches"});
    fs::copy_file(img_, rec_ + "/base.img");
    prev_ = readFile(img_);
  }

  void Put(const std::string& rel, const std::string& bytes) {
    const std::string host = rec_ + "/put.tmp";
    writeFile(host, bytes);
    const fs::path p(kSpool + "/" + rel);
    debugfs({"cd " + p.parent_path().string(), "rm " + p.filename().string(),
             "write " + host + " " + p.filename().string()});
  }
  void Remove(const std::string& rel) { debugfs({"rm " + kSpool + "/" + rel}); }
  void Rename(const std::string& dir, const std::string& from, const std::string& to) {
    debugfs({"cd " + kSpool + "/" + dir, "ln " + from + " " + to, "unlink " + from});
  }
  // The image's change since the last step, logged as writes of up to 64
  // sectors; then a flush unless the writes are to be in flight at the end.
  void Step(bool flush = true) {
    const std::string now = readFile(img_);
    std::vector<uint8_t> run;
    size_t runStart = 0;
    auto emit = [&] {
      if (!run.empty()) log_.Write(runStart, run);
      run.clear();
    };
    for (size_t s = 0; s * 512 < now.size(); ++s) {
      const bool changed = now.compare(s * 512, 512, prev_, s * 512, 512) != 0;
      if (!changed || run.size() == 64 * 512) emit();
      if (!changed) continue;
      if (run.empty()) runStart = s;
      run.insert(run.end(), now.begin() + static_cast<std::ptrdiff_t>(s * 512),
                 now.begin() + static_cast<std::ptrdiff_t>((s + 1) * 512));
    }
    emit();
    if (flush) log_.Flush();
    prev_ = now;
  }
  void Cloud(const std::string& rel, const std::string& bytes) { writeFile(rec_ + "/cloud/" + rel, bytes); }
  void Finish(int64_t runStartMs, int64_t runEndMs) {
    log_.Save(rec_ + "/spool.log");
    writeFile(rec_ + "/meta.env", "RUN_START_NS=" + std::to_string(runStartMs * 1'000'000) + "\nRUN_END_NS=" +
                                      std::to_string(runEndMs * 1'000'000) + "\nSPOOL_IN_FS=.config/Veltrak/spool\n");
    fs::remove(img_);
  }

 private:
  void debugfs(const std::vector<std::string>& commands) {
    std::string script;
    for (const auto& c : commands) script += c + "\n";
    writeFile(rec_ + "/debugfs.cmds", script);
    auto r = crash::RunTool({"debugfs", "-w", "-f", rec_ + "/debugfs.cmds", img_}, rec_ + "/tool.log");
    EXPECT_TRUE(r && *r == 0) << readFile(rec_ + "/tool.log");
  }

  std::string rec_;
  std::string img_;
  std::string prev_;
  LogWriter log_;
};

// A lap history of these laps (number, time; time 0: the lap in force at a
// stop, kept as cut off), as the service leaves it.
std::string historyOf(const std::vector<std::pair<int, uint32_t>>& laps) {
  TempDir dir;
  {
    auto w = history::HistoryWriter::Open(dir / "history.db", uint64_t{1} << 30);
    EXPECT_TRUE(w) << w.error().text;
    for (const auto& [n, t] : laps) {
      history::LapRecord l;
      l.Number = n;
      l.TimeMs = t;
      l.Status = std::string(t == 0 ? history::kCutOff : history::kComplete);
      EXPECT_TRUE((*w)->CommitLap({"4242", "Monza", "Time Trial", kT0, kT0 + 4000}, l));
    }
  }
  return readFile(dir / "history.db");
}

// What a variant changes in the sound run.
struct Variant {
  std::vector<Rec> recs = records(40);
  bool holeInThird = false;  // the third step's capture lacks record 30
  size_t thirdRecords = 40;
  bool firstBatchInCloud = true;
  uint32_t earlyLapTime = 91'000;  // lap 1 as the second step has it
  bool stopInLap2 = false;         // the second step's history has lap 2 cut off by a stop
  bool strayCapture = false;       // a capture the second step has and nobody else
  bool keepCapture = false;        // the fourth step keeps the capture (not uploaded)
  bool sharedRecord = false;       // the capture in flight at the end repeats the first one's last record
  bool junkOpen = false;           // the second step has an unfinished file that is no capture
  bool brokenBatch = false;        // the second step's batch is cut short
  bool cutThird = false;           // the third step's capture, closed, ends inside a record
  int64_t runStartMs = kT0 - 1000;
  int64_t runEndMs = kT0 + 10'000;
};

const std::string kName = "4242__1800000000000000000.f1cap";
const std::string kName2 = "4242__1800000004000000000.f1cap";

// Four flushed steps and writes in flight at the end:
//   1. the capture open with 10 records;
//   2. 25 records, a batch (known time +2 s), a history of lap 1;
//   3. every record, the capture closed, a second batch (+3.9 s), laps 1 and 2;
//   4. the first batch and the capture uploaded and deleted;
//   then, unflushed, the next capture open with three records.
void makeRun(const std::string& recDir, const Variant& v) {
  SyntheticRun run(recDir);
  const std::string open = kName + ".open";
  run.Put("raw/" + open, capture(v.recs, 0, 10));
  run.Step();
  run.Put("raw/" + open, capture(v.recs, 0, 25));
  const std::string first = batch(kT0 + 2000);
  run.Put("batches/4242__1800000002000.json", v.brokenBatch ? first.substr(0, first.size() / 2) : first);
  run.Put("history.db", v.stopInLap2 ? historyOf({{1, v.earlyLapTime}, {2, 0}}) : historyOf({{1, v.earlyLapTime}}));
  if (v.junkOpen) run.Put("raw/4242__1.f1cap.open", "no capture at all");
  if (v.strayCapture) run.Put("raw/4242__1799999990000000000.f1cap", capture(v.recs, 0, 2));
  run.Step();
  std::string third = capture(v.recs, 0, v.thirdRecords);
  if (v.holeInThird) third = capture(v.recs, 0, 30) + capture(v.recs, 31, 40).substr(8);
  if (v.cutThird) third.resize(third.size() - 10);
  run.Put("raw/" + open, third);
  run.Rename("raw", open, kName);
  run.Put("batches/4242__1800000003900.json", batch(kT0 + 3900));
  run.Put("history.db", historyOf({{1, 91'000}, {2, 90'500}}));
  if (v.strayCapture) run.Remove("raw/4242__1799999990000000000.f1cap");
  if (v.junkOpen) run.Remove("raw/4242__1.f1cap.open");
  run.Step();
  run.Remove("batches/4242__1800000002000.json");
  if (!v.keepCapture) run.Remove("raw/" + kName);
  run.Step();
  std::vector<Rec> next;
  if (v.sharedRecord) next.push_back(v.recs[39]);
  for (int i = 0; i < 3; ++i) next.push_back({kT0 + 4000 + 100 * i, datagram(3, 1000 + static_cast<uint32_t>(i))});
  run.Put("raw/" + kName2 + ".open", capture(next, 0, next.size()));
  run.Step(false);

  run.Cloud("raw/" + kName, capture(v.recs, 0, 40));
  if (v.firstBatchInCloud) run.Cloud("batches/000001.json", batch(kT0 + 2000));
  run.Finish(v.runStartMs, v.runEndMs);
}

struct Outcome {
  int status = -1;
  std::string output;
  std::string summary;
};

Outcome replay(const std::string& recDir, const std::string& outDir, std::vector<std::string> flags = {}) {
  std::vector<std::string> argv{ROZI_CRASH_REPLAY, "-o", outDir, "-scratch", outDir, "-jobs", "2"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  argv.push_back(recDir);
  fs::create_directories(outDir);
  auto r = crash::RunTool(argv, outDir + ".log");
  Outcome o;
  o.status = r ? *r : -1;
  o.output = readFile(outDir + ".log");
  o.summary = readFile(outDir + "/summary.txt");
  return o;
}

class ReplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveTools()) GTEST_SKIP() << "e2fsprogs (mkfs.ext4, debugfs, e2fsck) not found";
  }
  TempDir dir;
};

TEST_F(ReplayTest, ASoundRunPassesEveryCheck) {
  makeRun(dir / "rec", Variant{});
  const Outcome o = replay(dir / "rec", dir / "out", {"-random-per-window", "0"});
  EXPECT_EQ(o.status, 0) << o.output;
  EXPECT_NE(o.summary.find("states checked: 5: 4 flush, 0 random, 1 final"), std::string::npos) << o.summary;
  EXPECT_NE(o.summary.find("violations: 0 in 0 states"), std::string::npos) << o.summary;
  // Every state with a batch holds what the reference has before its time.
  EXPECT_NE(o.summary.find("loss before the known time (s): min 0.000, median 0.000, max 0.000 over 4 states"),
            std::string::npos)
      << o.summary;
  EXPECT_NE(o.summary.find("reference: 1 captures and 1 batches from the cloud; 2 captures and 2 batches"),
            std::string::npos)
      << o.summary;
  const std::string tsv = readFile(dir / "out/states.tsv");
  EXPECT_NE(tsv.find("flush-0002\tflush\t"), std::string::npos) << tsv;
  EXPECT_FALSE(fs::exists(dir / "out/violations")) << "no fixture without a violation";
}

TEST_F(ReplayTest, EachWayARunGoesWrongIsToldByStateAndFile) {
  struct Case {
    std::string name;
    std::function<void(Variant&)> change;
    std::string state;  // a state the violation is told in
    std::string says;
  };
  const std::vector<Case> cases = {
      {"an unfinished file the recovery cannot finish", [](Variant& v) { v.junkOpen = true; }, "flush-0001",
       "raw/4242__1.f1cap.open: left unfinished after recovery"},
      {"a batch cut short", [](Variant& v) { v.brokenBatch = true; }, "flush-0001",
       "batches/4242__1800000002000.json: not JSON"},
      {"a closed capture that ends inside a record", [](Variant& v) { v.cutThird = true; }, "flush-0002",
       "raw/" + kName + ": does not read cleanly to its end: a record cut off at offset"},
      {"a record missing from the middle of a capture", [](Variant& v) { v.holeInThird = true; }, "flush-0002",
       "raw/" + kName + ": not a prefix of the reference capture (39 records, 40 there): record 30 (offset"},
      {"a datagram the game never sends", [](Variant& v) { v.recs[5].datagram = datagram(0, 5, 1000); }, "flush-0000",
       "raw/" + kName + ": 1 records that are no datagram of the game, the first record 5"},
      {"a receive time outside the run",
       [](Variant& v) {
         v.runStartMs = kT0 + 61'500;
         v.runEndMs = kT0 + 70'000;
       },
       "flush-0000", "raw/" + kName + ": 10 records received outside the run"},
      {"a batch that neither the cloud nor the final state has", [](Variant& v) { v.firstBatchInCloud = false; },
       "flush-0001", "batches/4242__1800000002000.json: "},
      {"seconds of play lost before the known time", [](Variant& v) { v.thirdRecords = 5; }, "flush-0002",
       "lost 3.400 s of datagrams received before the known time 1800000003900 ms (newest batch sample): raw/" + kName +
           " from record 5"},
      {"a lap the final history has otherwise", [](Variant& v) { v.earlyLapTime = 90'000; }, "flush-0001",
       "history.db: session 4242: lap 1 (90000 ms, valid, complete) where the final state's history has lap 1 "
       "(91000 ms, valid, complete)"},
      {"a capture the reference does not have", [](Variant& v) { v.strayCapture = true; }, "flush-0001",
       "raw/4242__1799999990000000000.f1cap: 2 records, and no capture of that name in the reference"},
      {"a record in two captures", [](Variant& v) { v.sharedRecord = v.keepCapture = true; }, "final",
       "raw/" + kName2 + ": record 0 (offset 8, received 1800000003900 ms, 926 bytes) is also record 39 of raw/" +
           kName},
  };
  for (const Case& c : cases) {
    TempDir d;
    Variant v;
    c.change(v);
    makeRun(d / "rec", v);
    const Outcome o = replay(d / "rec", d / "out", {"-random-per-window", "0"});
    EXPECT_EQ(o.status, 1) << c.name << "\n" << o.output;
    EXPECT_NE(o.summary.find(c.state + ": " + c.says), std::string::npos) << c.name << "\n" << o.summary;
    // The state's spool as the recovery found it, for a fixture.
    const std::string kept = d / ("out/violations/" + c.state);
    EXPECT_TRUE(fs::exists(kept + "/spool/raw")) << c.name;
    EXPECT_NE(readFile(kept + "/violations.txt").find(c.says), std::string::npos) << c.name;
  }
}

// A stop keeps the lap in force as cut off, and the next start keeps it again
// once it ends: a state between the two holds what the service had then.
TEST_F(ReplayTest, ALapCutOffByAStopAndKeptWholeLaterIsNoViolation) {
  Variant v;
  v.stopInLap2 = true;
  makeRun(dir / "rec", v);
  const Outcome o = replay(dir / "rec", dir / "out", {"-random-per-window", "0"});
  EXPECT_EQ(o.status, 0) << o.summary;
  // Not so for an older lap: only the newest lap of a state can be in force.
  Variant older;
  older.stopInLap2 = true;
  older.earlyLapTime = 0;
  makeRun(dir / "rec2", older);
  const Outcome bad = replay(dir / "rec2", dir / "out2", {"-random-per-window", "0"});
  EXPECT_EQ(bad.status, 1) << bad.summary;
  EXPECT_NE(bad.summary.find("flush-0001: history.db: session 4242: lap 1 (0 ms, valid, cut off)"), std::string::npos)
      << bad.summary;
}

TEST_F(ReplayTest, RandomStatesAreBuiltBetweenTheFlushesAndChecked) {
  makeRun(dir / "rec", Variant{});
  const Outcome o = replay(dir / "rec", dir / "out", {"-random-per-window", "3", "-seed", "11"});
  ASSERT_TRUE(o.status == 0 || o.status == 1) << o.output;
  EXPECT_NE(o.summary.find("states checked: 20: 4 flush, 15 random, 1 final"), std::string::npos) << o.summary;
  EXPECT_NE(o.summary.find("seed 11, 3 random states per window (5 windows with writes)"), std::string::npos)
      << o.summary;
  const std::string tsv = readFile(dir / "out/states.tsv");
  EXPECT_NE(tsv.find("rand-0004-2\trandom\t"), std::string::npos) << "the writes in flight at the end" << tsv;

  // Fewer states, spread over the run; the same seed, the same states.
  const Outcome few = replay(dir / "rec", dir / "few", {"-random-per-window", "3", "-seed", "11", "-max-states", "4"});
  EXPECT_NE(few.summary.find("states checked: 5:"), std::string::npos) << few.summary;
  // A state's first five columns: its id, kind, and what it holds of the log.
  auto plans = [](const std::string& text) {
    std::map<std::string, std::string> rows;
    for (size_t at = text.find('\n') + 1; at < text.size();) {
      const size_t nl = text.find('\n', at);
      const std::string row = text.substr(at, nl - at);
      size_t cut = 0;
      for (int i = 0; i < 5; ++i) cut = row.find('\t', cut + 1);
      rows[row.substr(0, row.find('\t'))] = row.substr(0, cut);
      at = nl + 1;
    }
    return rows;
  };
  const auto all = plans(tsv);
  const auto some = plans(readFile(dir / "few/states.tsv"));
  EXPECT_EQ(some.size(), 5u);
  for (const auto& [id, row] : some) {
    ASSERT_TRUE(all.contains(id)) << id;
    EXPECT_EQ(row, all.at(id)) << id;
  }
}

TEST_F(ReplayTest, ARecordingThatCannotBeReadIsStatusTwo) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> damage;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"no meta.env", [](const std::string& r) { fs::remove(r + "/meta.env"); }, "meta.env: No such file"},
      {"no run end", [](const std::string& r) { writeFile(r + "/meta.env", "RUN_START_NS=1\n"); },
       "RUN_START_NS and RUN_END_NS are required"},
      {"a corrupt magic",
       [](const std::string& r) {
         std::string log = readFile(r + "/spool.log");
         log[0] ^= 1;
         writeFile(r + "/spool.log", log);
       },
       "not a write log (magic"},
      {"no base image", [](const std::string& r) { fs::remove(r + "/base.img"); }, "base.img: No such file"},
  };
  for (const Case& c : cases) {
    TempDir d;
    makeRun(d / "rec", Variant{});
    c.damage(d / "rec");
    const Outcome o = replay(d / "rec", d / "out");
    EXPECT_EQ(o.status, 2) << c.name << "\n" << o.output;
    EXPECT_NE(o.output.find(c.says), std::string::npos) << c.name << "\n" << o.output;
  }
  TempDir d;
  const Outcome o = replay(d / "rec", d / "out", {"-jobs", "0"});
  EXPECT_EQ(o.status, 2) << o.output;
  EXPECT_NE(o.output.find("invalid -jobs 0"), std::string::npos) << o.output;
}

}  // namespace
}  // namespace rozi::crashtest
