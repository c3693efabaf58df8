// Spool directories, capture files (naming, format, rotation, closing),
// counts and safeName.
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "spool/closer.hpp"
#include "spool/spool.hpp"
#include "spool_fixture.hpp"

namespace rozi::spooltest {
namespace {

using namespace std::chrono_literals;
using spool::NewSpool;
using spool::Spool;

constexpr std::string_view kMagic{"F1CAPV2\n", 8};

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

mode_t umaskNow() {
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

// Whether thread tid of this process is asleep in a futex wait, which is
// where a lock or a condition variable holds a thread: what the kernel says
// of it, so a test need not sleep to see that a thread waits.
bool waitsOnAFutex(pid_t tid) {
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  std::ifstream statFile(task + "/stat");
  std::string stat;
  std::getline(statFile, stat);
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'S') return false;
  std::ifstream syscallFile(task + "/syscall");
  long number = -1;
  syscallFile >> number;
  return number == SYS_futex;
}

std::string capName(std::string_view token, int64_t nanos, bool open) {
  return std::string(token) + "__" + std::to_string(nanos) + ".f1cap" + (open ? ".open" : "");
}

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override { makeSpool(15); }
  void makeSpool(int64_t seconds) {
    spool.reset();  // one spool per root at a time
    auto s = NewSpool(dir.path(), seconds, {&ops, nullptr});
    ASSERT_TRUE(s) << s.error().text;
    spool = std::move(*s);
  }
  std::string raw(std::string_view name) const { return dir / ("raw/" + std::string(name)); }
  // The files once the closing task is done with what it was handed.
  std::vector<std::string> rawFiles() const {
    EXPECT_TRUE(spool->WaitClosed(std::chrono::steady_clock::now() + 20s));
    return List(dir / "raw");
  }
  // Records payload under session at t and insists that it worked.
  void record(std::string_view session, const std::vector<uint8_t>& payload, const base::TimePoint& t) {
    auto st = spool->RecordPacket(session, payload, t);
    ASSERT_TRUE(st) << st.error().text;
  }

  TempDir dir;
  FaultyOps ops;
  std::unique_ptr<Spool> spool;
};

TEST(NewSpoolTest, CreatesBothDirectoriesAndMissingParentsForTheOwnerOnly) {
  TempDir dir;
  const std::string root = dir / "a/b/spool";
  for (int round = 0; round < 2; ++round) {  // the second time, everything exists already
    auto s = NewSpool(root, 15);
    ASSERT_TRUE(s) << "round " << round << ": " << s.error().text;
    EXPECT_EQ((*s)->Root(), root);
  }
  for (const char* sub : {"a", "a/b", "a/b/spool", "a/b/spool/raw", "a/b/spool/batches"}) {
    EXPECT_EQ(modeOf(dir / sub), 0700 & ~umaskNow()) << sub;
  }
}

TEST(NewSpoolTest, FailsBelowARegularFile) {
  TempDir dir;
  Write(dir / "file", "x");
  auto s = NewSpool(dir / "file/spool", 15);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code, ENOTDIR);
  EXPECT_TRUE(s.error().text.starts_with("mkdir " + dir.path())) << s.error().text;
  EXPECT_TRUE(s.error().text.ends_with(": Not a directory")) << s.error().text;
}

TEST(CaptureFileTest, FirstDatagramCreatesOpenFileHoldingMagicAndOneRecord) {
  TempDir dir;
  auto s = NewSpool(dir.path(), 15);  // the system's file operations
  ASSERT_TRUE(s) << s.error().text;
  const auto d = Datagram(6);
  ASSERT_TRUE((*s)->RecordPacket("4242", d, At(0ns)));

  const std::string name = capName("4242", kBaseNanos, true);
  ASSERT_EQ(List(dir / "raw"), std::vector<std::string>{name});
  EXPECT_EQ(Read(dir / ("raw/" + name)), std::string(kMagic) + Record(kBaseNanos / 1'000'000, d));
  EXPECT_EQ(modeOf(dir / ("raw/" + name)), 0600 & ~umaskNow());
  EXPECT_TRUE(List(dir / "batches").empty());
}

TEST(CaptureFileTest, RecordLayoutAndFileNumber) {
  struct Case {
    const char* name;
    int64_t wallNanos;
    std::vector<uint8_t> payload;
    std::string wantRecord;
    std::string wantFile;
  };
  const Case cases[] = {
      {"3-byte datagram: 15 bytes",
       kBaseNanos,
       {0xAA, 0xBB, 0xCC},
       LE(1'784'000'000'123, 8) + std::string("\x03\x00\x00\x00\xAA\xBB\xCC", 7),
       "s__1784000000123456789.f1cap.open"},
      {"zero-length datagram: 12 bytes",
       kBaseNanos,
       {},
       LE(1'784'000'000'123, 8) + std::string(4, '\0'),
       "s__1784000000123456789.f1cap.open"},
      {"the epoch", 0, {7}, std::string(8, '\0') + std::string("\x01\x00\x00\x00\x07", 5), "s__0.f1cap.open"},
      {"before 1970: milliseconds round down",
       -1'500'000,
       {7},
       std::string("\xFE\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8) + std::string("\x01\x00\x00\x00\x07", 5),
       "s__-1500000.f1cap.open"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto s = NewSpool(dir.path(), 15);
    ASSERT_TRUE(s) << c.name;
    auto st = (*s)->RecordPacket("s", c.payload, AtWall(0ns, c.wallNanos));
    ASSERT_TRUE(st) << c.name << ": " << st.error().text;
    ASSERT_EQ(List(dir / "raw"), std::vector<std::string>{c.wantFile}) << c.name;
    EXPECT_EQ(Read(dir / ("raw/" + c.wantFile)), std::string(kMagic) + c.wantRecord) << c.name;
    EXPECT_EQ(c.wantRecord.size(), 12 + c.payload.size()) << c.name;
  }
}

TEST(CaptureFileTest, SessionNameGivesTheFileToken) {
  const struct {
    const char* session;
    const char* token;
  } cases[] = {
      {"", "unknown"},     {"0", "unknown"}, {"00", "00"},           {"a/b c.d", "abcd"},
      {"日本", "unknown"}, {"77-1", "77-1"}, {"unknown", "unknown"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto s = NewSpool(dir.path(), 15);
    ASSERT_TRUE(s);
    ASSERT_TRUE((*s)->RecordPacket(c.session, Bytes("x"), At(0ns))) << "session '" << c.session << "'";
    EXPECT_EQ(List(dir / "raw"), std::vector<std::string>{capName(c.token, kBaseNanos, true)})
        << "session '" << c.session << "'";
  }
}

TEST_F(CaptureTest, SubstitutedNameIsTheSessionThatIsCompared) {
  // "", "0" and "unknown" are one session; "00" is another.
  record("", Bytes("a"), At(0ms));
  record("0", Bytes("b"), At(1ms));
  record("unknown", Bytes("c"), At(2ms));
  ASSERT_EQ(rawFiles(), std::vector<std::string>{capName("unknown", kBaseNanos, true)});
  record("00", Bytes("d"), At(3ms));
  EXPECT_EQ(rawFiles(), (std::vector<std::string>{capName("00", kBaseNanos + 3'000'000, true),
                                                  capName("unknown", kBaseNanos, false)}));
  const auto first = ReadCapture(raw(capName("unknown", kBaseNanos, false)));
  EXPECT_EQ(first.payloads, (std::vector<std::vector<uint8_t>>{Bytes("a"), Bytes("b"), Bytes("c")}));
}

TEST(SafeNameTest, KeepsAsciiLettersDigitsDashAndUnderscore) {
  const struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"a/b c.d", "abcd"},
      {"Ab-9_z", "Ab-9_z"},
      {"", "unknown"},
      {"日本語", "unknown"},
      {"é1ü2", "12"},
      {"\xFF\xFE"
       "A\xC3",
       "A"},  // invalid UTF-8 bytes are dropped one by one
      {"\xE2\x82"
       "B",
       "B"},  // a cut-off sequence does not swallow what follows
      {std::string("x\0y\t\n", 5), "xy"},
      {"18446744073709551615-2", "18446744073709551615-2"},
      {"../../etc/passwd", "etcpasswd"},
  };
  for (const auto& c : cases) EXPECT_EQ(spool::safeName(c.in), c.want) << "input '" << c.in << "'";
}

TEST_F(CaptureTest, RotatesAtExactlyOneCapturePeriodMeasuredOnTheMonotonicClock) {
  makeSpool(5);
  record("s", Bytes("1"), At(0s));
  record("s", Bytes("2"), At(3s));
  record("s", Bytes("3"), At(5s - 1ns));  // the age runs from the first datagram, not the last
  ASSERT_EQ(rawFiles().size(), 1u);
  record("s", Bytes("4"), At(5s));  // exactly one period: a new capture
  // The wall clock set back by an hour changes nothing: ages are monotonic.
  record("s", Bytes("5"), AtWall(9s, kBaseNanos - 3'600'000'000'000));
  record("s", Bytes("6"), At(10s));

  const int64_t second = kBaseNanos + 5'000'000'000;
  const int64_t third = kBaseNanos + 10'000'000'000;
  ASSERT_EQ(rawFiles(), (std::vector<std::string>{capName("s", kBaseNanos, false), capName("s", second, false),
                                                  capName("s", third, true)}));
  const auto a = ReadCapture(raw(capName("s", kBaseNanos, false)));
  EXPECT_EQ(a.payloads, (std::vector<std::vector<uint8_t>>{Bytes("1"), Bytes("2"), Bytes("3")}));
  const auto b = ReadCapture(raw(capName("s", second, false)));
  EXPECT_EQ(b.payloads, (std::vector<std::vector<uint8_t>>{Bytes("4"), Bytes("5")}));
  EXPECT_EQ(b.millis, (std::vector<int64_t>{second / 1'000'000, (kBaseNanos - 3'600'000'000'000) / 1'000'000}));
}

TEST_F(CaptureTest, SessionChangeStartsTheNextFileAtOnceAndClosesThePreviousBehindIt) {
  const char* sessions[] = {"A", "B", "A", "B"};
  for (int i = 0; i < 4; ++i) record(sessions[i], Bytes(std::to_string(i)), At(i * 1ms));
  ASSERT_TRUE(spool->WaitClosed(std::chrono::steady_clock::now() + 20s));

  const auto log = ops.Log();
  const auto at = [&](const std::string& entry) { return std::find(log.begin(), log.end(), entry) - log.begin(); };
  for (int i = 0; i < 4; ++i) {
    // Named after the datagram that caused it, and opened in turn.
    const std::string open = capName(sessions[i], kBaseNanos + i * 1'000'000, true);
    const auto opened = at("open " + open);
    ASSERT_LT(opened, std::ssize(log)) << "file " << i;
    if (i > 0) {
      EXPECT_LT(at("open " + capName(sessions[i - 1], kBaseNanos + (i - 1) * 1'000'000, true)), opened);
    }
    if (i == 3) continue;  // still being written
    // Flushed (on its own, or with others in one flush of the file system)
    // before it is closed, and only then given its final name, never over
    // another file.
    const auto closed = at("close " + open);
    const auto renamed = at("renameNoReplace " + open + " " + open.substr(0, open.size() - 5));
    bool flushed = false;
    for (auto j = opened; j < closed && j < std::ssize(log); ++j) {
      const std::string& e = log[static_cast<size_t>(j)];
      flushed = flushed || e == "fsync " + open || e.starts_with("syncfs ");
    }
    EXPECT_TRUE(flushed) << "file " << i;
    EXPECT_LT(closed, renamed) << "file " << i;
    EXPECT_LT(renamed, std::ssize(log)) << "file " << i;
  }
  for (int i = 0; i < 3; ++i) {
    const auto r = ReadCapture(raw(capName(sessions[i], kBaseNanos + i * 1'000'000, false)));
    EXPECT_EQ(r.payloads, std::vector<std::vector<uint8_t>>{Bytes(std::to_string(i))}) << "file " << i;
  }
  EXPECT_EQ(rawFiles().size(), 4u);
}

// A flush that takes as long as a slow card likes holds up no datagram: the
// intake goes on in new files while the closing task waits on the disk, until
// the bound of waiting files is reached.
TEST(CaptureCloserTest, RecordingGoesOnWhileFlushesWaitUpToTheQueueBound) {
  TempDir dir;
  FaultyOps ops;
  spool::SpoolOptions options{&ops, nullptr};
  options.CloseQueueBound = 3;
  auto made = NewSpool(dir.path(), 15, options);
  ASSERT_TRUE(made) << made.error().text;
  Spool& s = **made;
  ops.ShutFsyncGate();
  ASSERT_TRUE(s.RecordPacket("s0", Bytes("x"), At(0ms)));
  ASSERT_TRUE(s.RecordPacket("s1", Bytes("x"), At(1ms)));
  ASSERT_TRUE(WaitFor([&] { return ops.GateWaiters() == 1; })) << "s0 is being flushed";
  // s1 and s2 wait for the closing task, three files at the bound: these
  // return at once all the same.
  for (int i = 2; i < 4; ++i) {
    ASSERT_TRUE(s.RecordPacket("s" + std::to_string(i), Bytes("x"), At(i * 1ms))) << i;
  }
  std::atomic<bool> returned{false};
  std::atomic<pid_t> intakeTid{0};
  std::thread intake([&] {
    intakeTid = ::gettid();
    EXPECT_TRUE(s.RecordPacket("s4", Bytes("x"), At(4ms)));
    returned = true;
  });
  // The fifth capture would be a fourth file in the closing task's hands:
  // that datagram waits, until the closing task frees a place. Looked at once
  // the intake has returned (the fault) or sleeps on a lock or condition.
  EXPECT_TRUE(WaitFor([&] { return returned || (intakeTid != 0 && waitsOnAFutex(intakeTid)); }));
  EXPECT_FALSE(returned);
  EXPECT_EQ(List(dir / "raw").size(), 4u);
  ops.OpenFsyncGate();
  intake.join();
  ASSERT_TRUE(s.Close());
  std::vector<std::string> want;
  for (int i = 0; i < 5; ++i) want.push_back(capName("s" + std::to_string(i), kBaseNanos + i * 1'000'000, false));
  EXPECT_EQ(List(dir / "raw"), want);
  EXPECT_EQ(s.Stats().CapturesClosed, 5u);
}

// A capture that falls due while the closing task has no place (a slow card
// holds its one place) is handed over once the place is free: the writer
// waits for it, not the intake, and nothing is left open.
TEST(CaptureCloserTest, ADueCaptureWaitsForAPlaceWithTheClosingTask) {
  TempDir dir;
  FaultyOps ops;
  spool::SpoolOptions options{&ops, nullptr};
  options.CloseQueueBound = 1;
  auto made = NewSpool(dir.path(), 15, options);
  ASSERT_TRUE(made) << made.error().text;
  Spool& s = **made;
  ops.ShutFsyncGate();
  ASSERT_TRUE(s.RecordPacket("s0", Bytes("x"), At(0ms)));
  ASSERT_TRUE(s.RecordPacket("s1", Bytes("y"), At(1ms)));
  ASSERT_TRUE(WaitFor([&] { return ops.GateWaiters() == 1; })) << "s0 is being flushed";
  auto due = std::async(std::launch::async, [&] { s.EndCaptureIfDue(At(20s).mono); });
  ops.OpenFsyncGate();
  ASSERT_EQ(due.wait_for(20s), std::future_status::ready);
  ASSERT_TRUE(s.WaitClosed(std::chrono::steady_clock::now() + 20s));
  EXPECT_EQ(List(dir / "raw"),
            (std::vector<std::string>{capName("s0", kBaseNanos, false), capName("s1", kBaseNanos + 1'000'000, false)}));
  EXPECT_TRUE(s.TakeError());
}

// A closing task stopped just as it is about to wait must still see the
// stop: a spool made and dropped at once (as every short-lived tool and test
// does) would otherwise hang for good. A fault here shows as a time-out.
TEST(CaptureCloserTest, AClosingTaskStoppedRightAfterItStartedEnds) {
  TempDir dir;
  spool::SpoolStats stats;
  spool::ErrorOutlet errors;
  for (int i = 0; i < 20'000; ++i) {
    spool::CaptureCloser closer(base::SystemFileOps(), dir.path(), 4, stats, errors);
  }
  EXPECT_EQ(stats.CapturesClosed, 0u);
}

// A run: the bytes a RecordPacket each would write, in one write, up to the
// first record that belongs in another capture; none without a capture open.
TEST(CaptureRunTest, ARunWritesWhatARecordEachWouldAndStopsWhereTheCaptureEnds) {
  const struct {
    const char* name;
    bool open;  // a capture is open before the run
    std::vector<std::pair<std::string, std::chrono::milliseconds>> records;
    size_t recorded;
  } cases[] = {
      {"one session", true, {{"s", 1ms}, {"s", 2ms}, {"s", 3ms}, {"s", 4ms}}, 4},
      {"a new session", true, {{"s", 1ms}, {"s", 2ms}, {"t", 3ms}, {"s", 4ms}}, 2},
      {"the period ends", true, {{"s", 1ms}, {"s", 14999ms}, {"s", 15000ms}}, 2},
      {"another session first", true, {{"t", 1ms}, {"s", 2ms}}, 0},
      {"no capture open", false, {{"s", 1ms}, {"s", 2ms}}, 0},
  };
  for (const auto& c : cases) {
    TempDir runDir, eachDir;
    FaultyOps runOps;
    auto made = NewSpool(runDir.path(), 15, {&runOps, nullptr});
    auto each = NewSpool(eachDir.path(), 15);
    ASSERT_TRUE(made && each) << c.name;
    std::vector<std::vector<uint8_t>> payloads;
    std::vector<spool::QueuedRecord> run;
    for (size_t i = 0; i < c.records.size(); ++i) payloads.push_back(Datagram(i % 2 == 0 ? 6 : 2, uint32_t(i)));
    payloads[0].clear();  // an empty datagram among them
    for (size_t i = 0; i < c.records.size(); ++i) {
      run.push_back(spool::QueuedRecord{c.records[i].first, payloads[i], At(c.records[i].second)});
    }
    const auto first = Datagram(6, 99);
    if (c.open) {
      ASSERT_TRUE((*made)->RecordPacket("s", first, At(0ms))) << c.name;
      ASSERT_TRUE((*each)->RecordPacket("s", first, At(0ms))) << c.name;
    }
    const int writes = runOps.Calls(Op::kWritev);
    size_t recorded = 99;
    ASSERT_TRUE((*made)->RecordRun(run, recorded)) << c.name;
    EXPECT_EQ(recorded, c.recorded) << c.name;
    EXPECT_EQ(runOps.Calls(Op::kWritev) - writes, recorded > 0 ? 1 : 0) << c.name;
    for (size_t i = 0; i < recorded; ++i) {
      ASSERT_TRUE((*each)->RecordPacket(run[i].Session, run[i].Datagram, run[i].ReceivedAt)) << c.name;
    }
    ASSERT_TRUE((*made)->Close() && (*each)->Close()) << c.name;
    const auto names = List(runDir / "raw");
    EXPECT_EQ(names, List(eachDir / "raw")) << c.name;
    for (const auto& name : names) EXPECT_EQ(Read(runDir / ("raw/" + name)), Read(eachDir / ("raw/" + name))) << c.name;
  }
}

TEST_F(CaptureTest, EndCaptureIfDueClosesOnlyACaptureOfAtLeastOnePeriod) {
  EXPECT_FALSE(spool->CaptureDueAt());
  spool->EndCaptureIfDue(At(1h).mono);  // nothing open
  EXPECT_TRUE(rawFiles().empty());
  EXPECT_TRUE(ops.Log().empty());

  record("s", Bytes("x"), At(0s));
  EXPECT_EQ(spool->CaptureDueAt(), At(15s).mono);
  const auto before = ops.Log();
  spool->EndCaptureIfDue(At(15s - 1ns).mono);
  EXPECT_EQ(ops.Log(), before);
  EXPECT_EQ(rawFiles(), std::vector<std::string>{capName("s", kBaseNanos, true)});

  spool->EndCaptureIfDue(At(15s).mono);
  EXPECT_EQ(rawFiles(), std::vector<std::string>{capName("s", kBaseNanos, false)});
  EXPECT_FALSE(spool->CaptureDueAt());
  spool->EndCaptureIfDue(At(30s).mono);  // closed already: nothing more happens
  EXPECT_EQ(ops.Calls(Op::kFsync), 1);

  record("s", Bytes("y"), At(16s));
  EXPECT_EQ(rawFiles(), (std::vector<std::string>{capName("s", kBaseNanos, false),
                                                  capName("s", kBaseNanos + 16'000'000'000, true)}));
}

TEST_F(CaptureTest, CloseEndsTheCaptureAndTheNextDatagramStartsAnother) {
  ASSERT_TRUE(spool->Close());  // nothing open
  EXPECT_TRUE(ops.Log().empty());
  record("s", Bytes("x"), At(0ms));
  ASSERT_TRUE(spool->Close());
  ASSERT_TRUE(spool->Close());
  EXPECT_EQ(rawFiles(), std::vector<std::string>{capName("s", kBaseNanos, false)});
  // Same session and young, but the capture was closed: a new file.
  record("s", Bytes("y"), At(1ms));
  EXPECT_EQ(rawFiles(),
            (std::vector<std::string>{capName("s", kBaseNanos, false), capName("s", kBaseNanos + 1'000'000, true)}));
  EXPECT_EQ(ReadCapture(raw(capName("s", kBaseNanos, false))).payloads, std::vector<std::vector<uint8_t>>{Bytes("x")});
}

TEST_F(CaptureTest, CountsOnlyFinishedFiles) {
  EXPECT_EQ(spool->Counts(), (spool::SpoolCounts{0, 0}));
  for (const char* f : {"a__1.json", "b__2.json", ".json", "c__3.json.tmp", "d.JSON", "e.jsonx"}) {
    Write(dir / ("batches/" + std::string(f)), "{}");
  }
  for (const char* f : {"a__1.f1cap", "b__2.f1cap.open", "c.f1cap.tmp"}) Write(raw(f), "F1CAPV2\n");
  EXPECT_EQ(spool->Counts(), (spool::SpoolCounts{3, 1}));

  record("s", Bytes("x"), At(0s));
  EXPECT_EQ(spool->Counts(), (spool::SpoolCounts{3, 1}));  // still being written
  ASSERT_TRUE(spool->Close());
  EXPECT_EQ(spool->Counts(), (spool::SpoolCounts{3, 2}));

  fs::remove_all(dir / "raw");
  fs::remove_all(dir / "batches");
  EXPECT_EQ(spool->Counts(), (spool::SpoolCounts{0, 0}));
}

TEST(SpoolLockTest, ASecondSpoolOnTheSameRootIsRefusedAndTouchesNothing) {
  TempDir dir;
  auto first = NewSpool(dir.path(), 15);
  ASSERT_TRUE(first) << first.error().text;
  ASSERT_TRUE((*first)->RecordPacket("s", Bytes("x"), At(0s)));
  const std::string open = dir / ("raw/" + capName("s", kBaseNanos, true));
  Write(dir / "batches/b__1.json.tmp", "{");

  auto second = NewSpool(dir.path(), 15);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text, "spool " + dir.path() + " is in use by another process");
  // The first one's open capture and files are left as they were.
  EXPECT_EQ(ReadCapture(open).payloads, std::vector<std::vector<uint8_t>>{Bytes("x")});
  EXPECT_EQ(List(dir / "batches"), std::vector<std::string>{"b__1.json.tmp"});

  first->reset();
  EXPECT_TRUE(NewSpool(dir.path(), 15)) << "free again once the first spool is gone";
}

// What a crash, a kill or a power cut leaves under ".open" is cut back to its
// last complete record and given its final name at the next start.
TEST(RecoveryTest, LeftoverCapturesAreCutBackToTheirLastRecordAndRenamed) {
  const auto d = Datagram(6);
  const std::string r1 = Record(1000, d);
  const std::string r2 = Record(2000, Bytes("abc"));
  const std::string magic(kMagic);
  const struct {
    const char* name;
    std::string content;
    std::string wantFinal;  // "" when the file is to be gone
  } cases[] = {
      {"ends on a record", magic + r1 + r2, magic + r1 + r2},
      {"cut inside a header", magic + r1 + r2.substr(0, 5), magic + r1},
      {"cut inside a payload", magic + r1 + r2 + r1.substr(0, 40), magic + r1 + r2},
      {"a length past the end", magic + r1 + LE(3000, 8) + LE(0xFFFFFFF0, 4) + "xy", magic + r1},
      // A power cut: the file's size had moved on, its last data had not.
      {"zeros after the last record", magic + r1 + r2 + std::string(4096 - 8 - r1.size() - r2.size(), '\0'),
       magic + r1 + r2},
      {"a record, then zeros, then what looks like one", magic + r1 + std::string(24, '\0') + r2, magic + r1},
      {"only zeros after the magic", magic + std::string(4088, '\0'), ""},
      // The zeros began inside the last record: its end never reached the card.
      {"a record whose end runs into the zeros", magic + r1 + Record(2000, {7, 0, 0}) + std::string(40, '\0'),
       magic + r1},
      {"only the magic: nothing to keep", magic, ""},
      {"a record cut short and nothing else", magic + r1.substr(0, 20), ""},
      {"shorter than the magic", magic.substr(0, 5), ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    fs::create_directories(dir / "raw");
    Write(dir / "raw/s__5.f1cap.open", c.content);
    auto s = NewSpool(dir.path(), 15);
    ASSERT_TRUE(s) << c.name << ": " << s.error().text;
    if (c.wantFinal.empty()) {
      EXPECT_TRUE(List(dir / "raw").empty()) << c.name;
      EXPECT_EQ((*s)->Stats().CapturesRecovered, 0u) << c.name;
      continue;
    }
    EXPECT_EQ(List(dir / "raw"), std::vector<std::string>{"s__5.f1cap"}) << c.name;
    EXPECT_EQ(Read(dir / "raw/s__5.f1cap"), c.wantFinal) << c.name;
    EXPECT_EQ((*s)->Stats().CapturesRecovered, 1u) << c.name;
    EXPECT_EQ((*s)->Counts().Raw, 1) << c.name;
  }
}

// Tails of captures left open by real power cuts of a Debian guest with its
// spool on ext4 (the magic, then the last records before the cut as the file
// system gave them back after replaying its journal). Each keeps exactly its
// records that reached the card whole.
TEST(RecoveryTest, TailsOfRealPowerCutsKeepOnlyWhatWasWritten) {
  const struct {
    const char* fixture;
    size_t keptBytes;  // from the start of the file
    size_t records;
  } cases[] = {
      // Zeros from inside a 1399-byte record to the end of the page: the
      // record's last 253 bytes and 217 "records" of twelve zeros.
      {"power-cut-1.f1cap.open", 8 + 281 + 1337, 2},
      // The same from inside a 1448-byte record: its last 264 bytes and 54
      // "records", the file ending in eleven zeros.
      {"power-cut-2.f1cap.open", 8 + 1337 + 1411, 2},
  };
  for (const auto& c : cases) {
    const std::string fixture = Read(std::string(ROZI_SOURCE_DIR) + "/tests/spool/fixtures/" + c.fixture);
    ASSERT_GT(fixture.size(), c.keptBytes) << c.fixture;
    TempDir dir;
    fs::create_directories(dir / "raw");
    Write(dir / "raw/s__5.f1cap.open", fixture);
    auto s = NewSpool(dir.path(), 15);
    ASSERT_TRUE(s) << c.fixture << ": " << s.error().text;
    ASSERT_EQ(List(dir / "raw"), std::vector<std::string>{"s__5.f1cap"}) << c.fixture;
    EXPECT_EQ(Read(dir / "raw/s__5.f1cap"), fixture.substr(0, c.keptBytes)) << c.fixture;
    const auto r = ReadCapture(dir / "raw/s__5.f1cap");
    EXPECT_EQ(r.end, spool::CaptureReader::Step::kEnd) << c.fixture;
    EXPECT_EQ(r.payloads.size(), c.records) << c.fixture;
  }
}

TEST(RecoveryTest, NeverReplacesAFileAndLeavesWhatIsNotACaptureAlone) {
  TempDir dir;
  fs::create_directories(dir / "raw");
  const std::string magic(kMagic);
  Write(dir / "raw/s__5.f1cap", "already here");
  Write(dir / "raw/s__5.f1cap.open", magic + Record(1, Bytes("a")));
  Write(dir / "raw/other__7.f1cap.open", "PNG\x89 not a capture at all");
  fs::create_directory(dir / "raw/dir__8.f1cap.open");
  Write(dir / "target", magic + Record(1, Bytes("t")));
  fs::create_symlink(dir / "target", dir / "raw/link__9.f1cap.open");

  auto s = NewSpool(dir.path(), 15);
  ASSERT_TRUE(s) << s.error().text;
  EXPECT_EQ(List(dir / "raw"), (std::vector<std::string>{"dir__8.f1cap.open", "link__9.f1cap.open",
                                                         "other__7.f1cap.open", "s__5.f1cap", "s__6.f1cap"}));
  EXPECT_EQ(Read(dir / "raw/s__5.f1cap"), "already here");
  EXPECT_EQ(Read(dir / "raw/s__6.f1cap"), magic + Record(1, Bytes("a")));
  EXPECT_EQ(Read(dir / "raw/other__7.f1cap.open"), "PNG\x89 not a capture at all");
  EXPECT_EQ(Read(dir / "target"), magic + Record(1, Bytes("t")));
}

// One thread records while another ends due captures and the HTTP side
// counts: no record may be lost, doubled or torn, whichever call closes a
// capture.
TEST(SpoolConcurrencyTest, RecordingFlushingAndCountingTogetherLoseNothing) {
  TempDir dir;
  auto made = NewSpool(dir.path(), 5);
  ASSERT_TRUE(made);
  Spool& s = **made;
  constexpr int kDatagrams = 3000;
  std::atomic<int64_t> latestMono{0};
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};

  std::thread intake([&] {
    for (int i = 0; i < kDatagrams; ++i) {
      const auto t = At(i * 7ms);
      // Three sessions in turn, a thousand datagrams each.
      if (!s.RecordPacket("s" + std::to_string(i / 1000), Bytes(LE(static_cast<uint64_t>(i), 4)), t)) ++failures;
      latestMono.store(std::chrono::nanoseconds(i * 7ms).count());
    }
    done = true;
  });
  std::thread sampler([&] {
    while (!done) {
      s.EndCaptureIfDue(At(std::chrono::nanoseconds(latestMono.load())).mono);
      if (!s.TakeError()) ++failures;
      (void)s.Counts();
    }
  });
  intake.join();
  sampler.join();
  ASSERT_TRUE(s.Close());
  ASSERT_EQ(failures, 0);

  std::vector<std::pair<int64_t, std::string>> files;
  for (const auto& name : List(dir / "raw")) {
    std::string token;
    int64_t start = 0;
    ASSERT_TRUE(spool::ParseCaptureName(name, token, start) && name.ends_with(".f1cap")) << name;
    files.emplace_back(start, name);
  }
  std::sort(files.begin(), files.end());
  EXPECT_GE(files.size(), 6u);  // 21 s of datagrams over 5 s periods and three sessions
  int next = 0;
  for (const auto& [start, name] : files) {
    const auto r = ReadCapture(dir / ("raw/" + name));
    ASSERT_TRUE(r.error.empty() && r.end == spool::CaptureReader::Step::kEnd) << name << ": " << r.error;
    for (const auto& p : r.payloads) {
      ASSERT_EQ(p, Bytes(LE(static_cast<uint64_t>(next), 4))) << name;
      ++next;
    }
  }
  EXPECT_EQ(next, kDatagrams);
}

}  // namespace
}  // namespace rozi::spooltest
